#pragma once

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "gui/dialogs.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QStatusBar;
class QTimer;
class QToolButton;
class QWindow;
class ConnectionNotifier;
class Pop3Client;
class PositionFile;
class SendersList;
class SpammerList;
class TForm1;
class TForm2;
class TForm4;
class TForm6;
class TPOP3ExcercizerForm;
class TrayIcon;

// The main window (Form3): account fields, the two large buttons, the spammer list, the option
// boxes, the progress bar and the status line; the tray icon and its menu; the cleaning run's
// window side (CleanUi).
//
// Every control is a public member whose objectName equals its name, so other windows, the
// handlers of each concern and tests reach them by name. Handlers are grouped by concern; each
// group lives in its own source file (tform3.cpp layout, shell.cpp tray and activation,
// cleaning.cpp the run and the list commands, options.cpp, accounts.cpp, triggers.cpp,
// sizeclean.cpp). A handler body runs under `guarded`: a failure ends it silently.
//
// Timers are created stopped with their intervals and kinds; nothing here starts them.
class TForm3 : public QWidget, public CleanUi
{
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

    // ---- Controls (layout, tform3.cpp) ----
    QLabel *Label1;
    QLineEdit *EditHost;
    QLabel *Label3;
    QLineEdit *EditUserId;
    QLabel *Label4;
    QLineEdit *EditPasswd;
    QToolButton *Cnt;
    QToolButton *Button1;
    QLabel *Label2;
    QListWidget *ListBox1;
    QCheckBox *CheckBox1;
    QCheckBox *CheckBox3;
    QLabel *Label5;
    QCheckBox *CheckBox6;
    QComboBox *ComboBox1;
    QLabel *Label7;
    QCheckBox *CheckBox2;
    QCheckBox *CheckBox4;
    QCheckBox *CheckBox5;
    QComboBox *Edit2;
    QLabel *Label6;
    QCheckBox *CheckBox7;
    QCheckBox *CheckBox8;
    QCheckBox *CheckBox9;
    QCheckBox *CheckBox10;
    QLineEdit *MaskEdit1;
    QLabel *Label8;
    QCheckBox *CheckBox11;
    QProgressBar *ProgressBar1;
    QStatusBar *StatusBar1;
    QLabel *StatusPanel0; // StatusBar1's panel 0: the status line
    QLabel *StatusPanel1; // StatusBar1's panel 1: stays empty
    QToolButton *Widget1; // hide to tray
    // Never shown.
    QLineEdit *Edit1;      // the current account's name
    QPlainTextEdit *Memo1; // scratch text of the clean by size

    // ---- Menus ----
    QMenu *PopupMenu1;      // ListBox1
    QAction *Savetofile1;   // "Add to spamers list"
    QAction *Loadfromfile1; // "Remove from spamers list"
    QAction *N1;
    QAction *Loadfromfile2; // "Load from file"
    QAction *Savetofile2;   // "Save to file"
    QMenu *PopupMenu2;      // the window
    QAction *Stop1;
    QAction *N2;
    QAction *Changeaccount1;
    QAction *Saveaccountdata1;
    QAction *Deleteaccount1;
    QAction *N3;
    QAction *Uninstall1;
    QMenu *PopupMenu3; // the tray icon
    QAction *Clearnow1;
    QAction *Showprogram1;
    QAction *Minimize1;
    QAction *Exit1;
    QMenu *PopupMenu4; // EditHost
    QAction *Setasdefault1;

    // ---- Non-visual parts ----
    TrayIcon *TrayIcon1;
    Pop3Client *SakPOP1;
    CleanRun *Cleaner;     // CleanMailbox and Stop over SakPOP1
    SpammerList *Spammers; // what ListBox1 shows
    SendersList *Senders;  // the senders list of the last run
    PositionFile *Position1;
    // The spammer list's file dialogs. SaveDialog1.fileName is the name chosen last; the
    // senders list window offers the same name.
    FileDialogSpec OpenDialog1;
    FileDialogSpec SaveDialog1;
    QTimer *Timer1; // 2000 ms, one-shot: start delay after a connect
    QTimer *Timer2; // 1 ms, one-shot: start-hidden step
    QTimer *Timer3; // 1000 ms, repeating: period
    QTimer *Timer4; // 3000 ms, one-shot: expiry of status messages
    QTimer *Timer5; // 1000 ms, repeating: wait after a connect
    QTimer *Timer6; // 1000 ms, one-shot: deferred clean by size

    // ---- Other windows of the program (set by ProgramWindows) ----
    TPOP3ExcercizerForm *POP3ExcercizerForm = nullptr;
    TForm4 *Form4 = nullptr;
    TForm1 *Form1 = nullptr; // the senders list
    TForm6 *Form6 = nullptr;

    // ---- State ----
    bool AccountPinned = false;
    bool StartHideDone = false;
    qint32 PeriodCount = 0;
    qint32 WaitCount = 0;
    QList<QByteArray> FromLines;
    QList<QByteArray> SubjectLines;
    bool SizeCleanRunning = false; // the clean by size is in progress
    int DeletedCount() const;

    // ---- Layout and creation (tform3.cpp) ----
    void FormCreate();
    // "Spamers.txt" in the work folder.
    QString spamersPath() const;
    QString statusText() const;
    // Moves the window to the stored position, or centres it.
    void restorePosition();

    // ---- Shell: tray, hide and show, activation, position, close (shell.cpp) ----
    void FormShow();
    void FormActivate();
    void FormClose();
    void Widget1Click();
    void TrayIcon1DblClick();
    void Showprogram1Click();
    void Minimize1Click();
    void Clearnow1Click();
    void Exit1Click();
    void PopupMenu3Popup();
    void Timer2Timer();
    void hideToTray();
    void showFromTray();
    // Whether hiding to the tray is possible (a system tray exists).
    bool canHideToTray() const;
    // Ends the program now, or right after the run in progress.
    void endProgram();
    // Every cleaning run (by sender or by size) calls this when it has returned: a close or
    // "Exit" asked for during the run takes effect now.
    void runEnded();
    // A later start of the program knocked: a shown window comes to the front, a hidden one
    // stays in the tray.
    void raiseFromSecondStart();
    // How the program ends; tests replace it.
    std::function<void()> quitProgram;

    // ---- Cleaning by sender and the spammer list (cleaning.cpp) ----
    void CntClick();
    void CleanMailbox();
    void Stop1Click();
    void Savetofile1Click();   // "Add to spamers list": the Add Spamer dialog
    void Loadfromfile1Click(); // "Remove from spamers list"
    void Loadfromfile2Click(); // "Load from file"
    void Savetofile2Click();   // "Save to file"
    // Replaces the shown list with "Spamers.txt"; false when it cannot be read.
    bool reloadSpammerList();
    // Adds an entry and writes "Spamers.txt"; false when the file could not be written (the
    // entry stays in the shown list).
    bool addSpammer(const QByteArray &entry);
    bool writeSpammerList();
    // Whether a cleaning run (by sender or by size) is in progress.
    bool runInProgress() const;
    // A certificate the user accepted for a host: used by later runs to that host.
    void rememberTrustedCertificate(const QString &hostKey, const QByteArray &sha256);
    QByteArray trustedCertificate(const QString &hostKey) const;

    // CleanUi
    void setStatus(const QString &text) override;
    void setTooltip(const QString &text) override;
    void setProgressMinimum(int value) override;
    void setProgressMaximum(int value) override;
    void setProgressPosition(int value) override;
    void showError(const QString &text) override;
    void showMessage(const QString &text) override;
    bool confirm(const QString &text) override;
    void clearSenders() override;
    void recordSender(const QByteArray &header, const QByteArray &entry) override;
    void showSendersList() override;
    void resetPeriodCount() override;
    void setAccountPinned() override;
    void processEvents() override;
    bool trustCertificate(const QString &hostKey, const Pop3Error &error) override;
    void tlsSpoken(const QString &hostKey) override;

    // ---- Options (options.cpp) ----
    // The work directory (WorkDir): the folder of "Spamers.txt", read from the store at start.
    QString WorkDir;
    void setupOptions();
    void loadOptions();
    // A validation message in status panel 0, cleared by Timer4; a second message while one
    // shows does not restart Timer4.
    void showOptionMessage(const QString &text);
    // MaskEdit1 holds no value (blank, or fewer than four digits); its four-character text.
    bool kilobytesBlank() const;
    QString kilobytesText() const;
    // A character typed into Edit2 or ComboBox1; setting key to QChar() discards it.
    void Edit2KeyPress(QObject *sender, QChar &key);
    void CheckBox1Click();
    void CheckBox2Click();
    void CheckBox3Click();
    void CheckBox4Click();
    void CheckBox5Click();
    void CheckBox6Click();
    void CheckBox7Click();
    void CheckBox8Click();
    void CheckBox9Click();
    void CheckBox10Click();
    void CheckBox11Click();
    void Uninstall1Click();

    // ---- Accounts (accounts.cpp) ----
    // The key text of stored passwords (MachineKeyText), read once when the window is made.
    QString MachineKey;
    // The accounts chooser; the program's window set attaches it, else the first "Change
    // account" makes one.
    TForm2 *Form2 = nullptr;
    void attachChooser(TForm2 *chooser);
    void setupAccounts();
    // Fills the three fields from the stored account; a name with no key empties them.
    // Edit1 is not touched.
    void LoadAccount(const QString &name);
    void loadDefaultAccount();
    void cleanAllAccounts();
    void Changeaccount1Click();
    void Saveaccountdata1Click();
    void Deleteaccount1Click();
    void Setasdefault1Click();
    void PopupMenu4Popup();

    // ---- Automatic triggers (triggers.cpp) ----
    // The connection notifier: its first view is taken while the window is built, so the
    // connections up then start nothing.
    ConnectionNotifier *FnugryRASNotify1 = nullptr;
    void setupTriggers();
    // Timer3 starts (if stopped) while "Clean my mailbox every" and "I'm LAN User" are on.
    void startPeriodTimerIfLan();
    void FnugryRASNotify1Connected();
    void FnugryRASNotify1Disconnected();
    // Timer6 while a size option is on, else automaticClean; skipped while a run is in progress.
    void cleanDispatch();
    // The clean by sender a trigger starts (CntClick); when it deleted messages, the tray icon
    // says how many and from which host, for a user whose window is hidden (notification.cpp).
    void automaticClean();
    // The clean by size Timer6 starts (Button1Click); the tray says how many messages its
    // session deleted once the server has taken them (notification.cpp).
    void automaticSizeClean();
    // A pending start delay or wait ends (Timer1, Timer5, WaitCount 0).
    void cancelConnectStart();
    void Timer1Timer();
    void Timer3Timer();
    void Timer4Timer();
    void Timer5Timer();
    void Timer6Timer();

    // ---- Clean by size (sizeclean.cpp) ----
    void setupSizeClean();
    void Button1Click();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void buildTimers();
    void connectHandlers();
    void setKeyboardOrder();
    void showSpammerList();
    void onFocusWindowChanged(QWindow *window);
    QWindow *mainWindowHandle() const;

    // Activation tracking: the program's window that had the focus last, and whether it was
    // a modal one (whose closing does not activate the main window).
    QPointer<QWindow> m_lastFocus;
    bool m_lastFocusModal = false;
    bool m_hadFocus = false;
    bool m_endRequested = false;
    bool m_centreAtShow = false;
    QHash<QString, QByteArray> m_trustedCertificates;
};
