#pragma once

#include "filter/cleanrun.h"
#include "filter/cleanui.h"
#include "filter/rulesdryrun.h"
#include "gui/dialogs.h"
#include "gui/mainwindow/optionscontroller.h"
#include "gui/mainwindow/runcontroller.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class DeletedStore;
class DeletedWindow;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QStatusBar;
class QTimer;
class QToolButton;
class QWindow;
class RulesDialog;
class CleaningSchedule;
class ConnectionNotifier;
class Pop3Session;
class PositionFile;
class SendersList;
class SpammerList;
class SpammerListFile;
class SpammerListModel;
class SpammerListView;
class SendersWindow;
class AccountChooser;
class AccountsController;
struct AccountData;
class MessagePreview;
class AddSpammerDialog;
class SizeCleanRun;
class SizeCleanSessionDialog;
class TrayIcon;
struct OAuthError;
struct SessionToken;

// The main window: account fields, the two large buttons, the spammer list, the option
// boxes, the progress bar and the status line; the tray icon and its menu; the cleaning run's
// window side (CleanUi).
//
// Every control is a private member named by its role; its objectName is its designer name
// (docs/control-names.md), by which tests find it (tests/support/windowcontrols.h). Handlers are
// grouped by concern; each group lives in its own source file (mainwindow.cpp layout, shell.cpp
// tray and activation, cleaning.cpp the run, spammers.cpp the list commands, options.cpp,
// accounts.cpp, triggers.cpp, sizeclean.cpp). A handler body runs under `guarded`: a failure ends
// it silently.
//
// Timers are created stopped with their intervals and kinds; nothing here starts them.
class MainWindow : public QWidget, public CleanUi, private RunController::Front
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- The window's parts, for the program's window set and for tests ----
    // The controls themselves are private: a test finds one by its objectName (its designer
    // name, docs/control-names.md), as a user finds it by its caption.
    CleaningSchedule *schedule() const { return m_schedule; }
    SpammerList *spammers() const { return m_spammers; } // what the spammer list shows
    SpammerListFile *spammerFile() const { return m_spammerFile; }
    DeletedStore *deletedStore() const { return m_deletedStore.get(); }
    SendersList *senders() const { return m_senders; } // the senders list of the last run
    CleanRun *cleanRun() const { return m_cleanRun; }
    // The window's runs: the clean under way, "Clean all my accounts", Stop.
    RunController *runs() const { return m_runs; }
    PositionFile *positionFile() const { return m_positionFile; }
    // The spammer list's "Save to file" dialog: its fileName is the name chosen last.
    FileDialogSpec &saveDialog() { return m_saveDialog; }
    // The key text of stored passwords (machineKeyText), read once when the window is made.
    const QString &machineKey() const { return m_machineKey; }
    // The work directory (WorkDir): the folder of "Spamers.txt", read from the store at start.
    const QString &workDir() const { return m_workDir; }
    // The accounts chooser; the program's window set attaches it, else the first "Change
    // account" makes one.
    AccountChooser *accountChooser() const { return m_accountChooser; }
    SizeCleanSessionDialog *sessionDialog() const { return m_sessionDialog; }
    SendersWindow *sendersWindow() const { return m_sendersWindow; }
    // "Deleted messages", made when first shown.
    DeletedWindow *deletedWindow() const { return m_deletedWindow; }
    // The program's other windows this one opens (ProgramWindows makes them).
    void attachWindows(SizeCleanSessionDialog *session, MessagePreview *preview,
                       SendersWindow *senders, AddSpammerDialog *addSpammer);
    // "Change account" chose an account: the activation's default account no longer replaces it.
    bool accountPinned() const { return m_accountPinned; }
    void setAccountPinned(bool pinned) { m_accountPinned = pinned; }
    // The start-hidden step has run.
    bool startHiddenDone() const { return m_startHiddenDone; }
    // The clean by size is in progress (a test sets it to stand for a session left open).
    bool sizeCleanRunning() const { return m_sizeCleanRunning; }
    void setSizeCleanRunning(bool running) { m_sizeCleanRunning = running; }
    // How the program ends; tests replace it.
    void setQuitProgram(std::function<void()> quit) { m_quitProgram = std::move(quit); }
    // How the sign-in reaches the browser (default QDesktopServices); tests replace it.
    void setOpenBrowser(std::function<bool(const QUrl &)> open) { m_openBrowser = std::move(open); }

    // ---- State ----
    int deletedCount() const;

    // ---- Layout and creation (mainwindow.cpp) ----
    void resetState();
    // "Spamers.txt" in the work folder.
    QString spamersPath() const;
    QString statusText() const;
    // Moves the window to the stored position, or centres it.
    void restorePosition();

    // ---- Shell: tray, hide and show, activation, position, close (shell.cpp) ----
    void onActivated();
    void onClosed();
    void hideToTrayClicked();
    void trayIconDoubleClicked();
    void showProgram();
    void minimizeToTray();
    void trayCleanNow();
    void exitProgram();
    void trayMenuAboutToShow();
    void startHiddenTick();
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

    // ---- Cleaning by sender (cleaning.cpp) and the spammer list (spammers.cpp) ----
    void cleanNow();
    // "Clean again from scratch": cleanNow, every header read and judged (CleanOptions::rescan).
    void cleanFromScratch();
    void stop();
    // "Deleted messages": from the menu, the tray menu and a click on the tray's notice.
    void showDeletedMessages();
    void addSpammer();    // "Add to spamers list": the Add Spamer dialog
    void removeSpammer(); // "Remove from spamers list"
    void loadSpammers();  // "Load from file"
    void saveSpammers();  // "Save to file"
    // Replaces the shown list with "Spamers.txt"; false when it cannot be read. A file that
    // nobody wrote since the list last agreed with it is not read again.
    bool reloadSpammerList();
    // Adds an entry and queues "Spamers.txt" to be written; done, when given, hears once the
    // file has landed whether it took the entry (false: the entry stays in the shown list).
    void addSpammerEntry(const QByteArray &entry, std::function<void(bool ok)> done = {});
    // Queues "Spamers.txt" to be written from the shown list; the version queued.
    quint64 writeSpammerList();
    // Whether a cleaning run (by sender or by size, or a test of the rules) is in progress.
    bool runInProgress() const;
    // The window "Rules" over "Rules.txt" beside "Spamers.txt", created at its first showing.
    void showRules();
    // "Test against the mailbox": the rules and the list over the fields' account, on a
    // connection of its own, deleting nothing; refused while a run is in progress.
    // "Test against the mailbox" for the account in the fields; done gets the result once the
    // test has ended (at once when a run is going).
    void testRules(const RuleSet &rules,
                   const std::function<void(const RulesDryRun::Result &)> &done);
    // The account's stored authserv-id (empty when none or no account is named).
    QByteArray storedAuthservId() const;
    // A certificate the user accepted for a host: used by later runs to that host.
    void rememberTrustedCertificate(const QString &hostKey, const QByteArray &sha256);
    QByteArray trustedCertificate(const QString &hostKey) const;

    // CleanUi
    void setStatus(const QString &text) override;
    // The status line with an error, in red (every other text in the palette's colour).
    void setErrorStatus(const QString &text);
    void setTooltip(const QString &text) override;
    void setProgressMinimum(int value) override;
    void setProgressMaximum(int value) override;
    void setProgressPosition(int value) override;
    void showError(const QString &text) override;
    void showMessage(const QString &text) override;
    bool confirm(const QString &text) override;
    bool confirmDeletion(const QByteArray &header, const QString &why) override;
    void clearSenders() override;
    void recordSender(const QByteArray &header, const QByteArray &entry) override;
    void recordSenderWhy(const QByteArray &header, const QByteArray &entry,
                         const QString &why) override;
    void showSendersList() override;
    bool trustCertificate(const QString &hostKey, const Pop3Error &error) override;
    void messagesKept(const QString &report) override;
    void tlsSpoken(const QString &hostKey) override;
    void noUniqueIds() override;
    void serverNotice(const QString &text) override;
    void connectFailed(const QString &text, const Pop3Error &cause) override;
    void loginRefused(const QString &text, const Pop3Error &cause) override;
    // A run that could not connect or log in: the run's text as the first line, the cause on
    // the next, in a warning box titled `title`; a run a trigger started says it by a tray
    // notice instead and waits for nobody.
    void reportRunFailure(const QString &title, const QString &text, const Pop3Error &cause);
    // Whether the run under way was started by a trigger (no one may be there to click).
    bool unattended() const { return m_unattended; }

    // ---- Options (options.cpp) ----
    void setupOptions();
    void loadOptions();
    // A validation message in status panel 0, cleared by statusExpiryTimer; a second message while
    // one shows does not restart statusExpiryTimer.
    void showOptionMessage(const QString &text);
    // sizeLimitEdit holds no size (blank, or a blank between digits); its four-character text.
    bool kilobytesBlank() const;
    QString kilobytesText() const;
    // A character typed into the minutes or seconds list: it never reaches the field
    // (setting key to QChar()), but a digit selects the first item it begins (type-ahead).
    void discardTypedKey(QObject *sender, QChar &key);
    void startWithSystemToggled();
    void runMinimizedToggled();
    void cleanOnConnectToggled();
    void previewToggled();
    void cleanPeriodicallyToggled();
    void waitToggled();
    void showSendersToggled();
    void learnedScoreToggled();
    void lanUserToggled();
    void cleanBySizeToggled();
    void autoDeleteLargeToggled();
    void cleanAllAccountsToggled();
    // "Uninstall": the program's store and its autostart entry go, and the options show as at
    // a first start (all off, the value fields empty), the automatic cleans stopped.
    void uninstall();
    void showOptionsAsAtFirstStart();

    // ---- Accounts (accounts.cpp) ----
    void attachChooser(AccountChooser *chooser);
    void setupAccounts();
    // Fills the three fields from the stored account; a name with no key empties them.
    // accountNameEdit is not touched. The password may come later from the keyring: the
    // fields change once, when it has come, and the load holds the window's one run until
    // then (RunController::runTask), unless a run holds it already. then(outcome) follows:
    // Shown, Failed (the keyring did not give the password, logged; the fields are kept), or
    // Superseded (a later load has the fields; nothing changed).
    enum class FieldLoad
    {
        Shown,
        Failed,
        Superseded,
    };
    void loadAccount(const QString &name, const std::function<void(FieldLoad)> &then = {});
    // The three fields show these values (a token account's password field says so instead).
    void showAccountValues(const AccountData &values, bool signsInWithToken);
    // The stored accounts and the current one, for every window of the program.
    AccountsController *accounts() const { return m_accounts; }
    // The activation's default account; then() follows once it is shown (or pinned), not
    // after a failure.
    void loadDefaultAccount(const std::function<void()> &then = {});
    void changeAccount();
    void saveAccount();
    // "Account settings" for the current account; with signInNow the browser sign-in starts at
    // once (the answer to a sign-in that is no longer valid).
    void openAccountSettings(bool signInNow = false);
    // "Delete account": the account the fields show, named in the question.
    void deleteAccount();
    // Uninstall, Save account data and Delete account change what a run works on: while one
    // runs (RunGuard::mayChange) they are refused with the status line's RunGuard::busyText(),
    // "A cleaning is already running." (true).
    bool refusedDuringRun();
    // done(name, problem): the stored account whose values the fields hold (the one named last
    // first), empty when they hold none; problem: a stored password the keyring did not give.
    void findShownAccount(const std::function<void(const QString &, const QString &)> &done);
    // The confirmed deletion, then the fields show the current account left; ended() once done.
    void removeAccount(const QString &name, const std::function<void()> &ended);
    void setAsDefault();
    void hostMenuAboutToShow();

    // ---- Automatic triggers (triggers.cpp) ----
    void setupTriggers();
    // The connection notifier's events, passed on to the schedule.
    void connectionUp();
    void connectionDown();
    // The clean by sender a trigger starts (cleanNow); when it deleted messages, the tray icon
    // says how many and from which host, for a user whose window is hidden (notification.cpp).
    void automaticClean();
    // A click on the tray's notice: the senders list of the trigger's run it reported.
    void trayMessageClicked();
    // The clean by size sizeCleanTimer starts; the tray says how many messages its session
    // deleted once the server has taken them (notification.cpp). With the window hidden it runs
    // without the session window and ends by itself.
    void automaticSizeClean();
    // The schedule's ticks, as its timers run them (tests call them directly).
    void connectDelayTick();
    void periodTick();
    void statusExpiryTick();
    void connectWaitTick();
    void sizeCleanTick();

    // ---- Clean by size (sizeclean.cpp) ----
    void cleanBySize();
    // The clean by size task (made at the first clean by size).
    SizeCleanRun *sizeCleanRun();

signals:
    // A clean by size has ended: its session's QUIT is answered, or it ended before.
    void sizeCleanFinished();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // tests/gui/tst_controlnames.cpp checks docs/control-names.md against these members.
    friend class TestControlNames;

    // ---- Controls (layout, mainwindow.cpp) ----
    QLabel *hostLabel;
    QLineEdit *hostEdit;
    QLabel *userLabel;
    QLineEdit *userEdit;
    QLabel *passwordLabel;
    QLineEdit *passwordEdit;
    QToolButton *cleanNowButton;
    QToolButton *cleanBySizeButton;
    QLabel *spammersLabel;
    SpammerListView *spammerListBox;
    QCheckBox *startWithSystemBox;
    QCheckBox *cleanOnConnectBox;
    QLabel *cleanOnConnectLabel;
    QCheckBox *waitBox;
    QComboBox *waitSecondsCombo;
    QLabel *waitSecondsLabel;
    QCheckBox *runMinimizedBox;
    QCheckBox *previewBox;
    QCheckBox *cleanPeriodicallyBox;
    QComboBox *periodMinutesCombo;
    QLabel *periodMinutesLabel;
    QCheckBox *showSendersBox;
    QCheckBox *learnedScoreBox;
    QCheckBox *lanUserBox;
    QCheckBox *cleanBySizeBox;
    QCheckBox *autoDeleteLargeBox;
    QLineEdit *sizeLimitEdit;
    QLabel *sizeLimitUnitLabel;
    QCheckBox *cleanAllAccountsBox;
    QProgressBar *progressBar;
    QStatusBar *statusBar;
    QLabel *statusPanel;           // the status bar's panel 0: the status line
    QLabel *spareStatusPanel;      // the status bar's panel 1: stays empty
    QToolButton *hideToTrayButton; // hide to tray
    QToolButton *windowMenuButton; // the window's menu, in its corner
    // Never shown.
    QLineEdit *accountNameEdit; // the current account's name

    // ---- Menus ----
    QMenu *spammerListMenu;       // the spammer list
    QAction *addSpammerAction;    // "Add to spamers list"
    QAction *removeSpammerAction; // "Remove from spamers list"
    QAction *spammerListSeparator;
    QAction *loadSpammersAction; // "Load from file"
    QAction *saveSpammersAction; // "Save to file"
    QMenu *windowMenu;           // the window
    QAction *stopAction;
    QAction *rescanAction; // "Clean again from scratch"
    QAction *stopSeparator;
    QAction *changeAccountAction;
    QAction *saveAccountAction;
    QAction *accountSettingsAction; // "Account settings": provider, sign-in method, Sign in…
    QAction *deleteAccountAction;
    QAction *uninstallSeparator;
    QAction *uninstallAction;
    QAction *rulesSeparator;
    QAction *rulesAction; // "Rules...": the window "Rules"
    QAction *deletedSeparator;
    QAction *deletedMessagesAction; // "Deleted messages", the menu's last item
    QMenu *trayMenu;                // the tray icon
    QAction *trayCleanNowAction;
    QAction *showProgramAction;
    QAction *minimizeAction;
    QAction *exitAction;
    QAction *trayCommandsSeparator; // before the window's commands in the tray menu
    QAction *trayDeletedSeparator;
    QAction *trayDeletedMessagesAction; // "Deleted messages", the tray menu's last item
    QMenu *hostMenu;                    // the host field
    QAction *setAsDefaultAction;

    // ---- Non-visual parts ----
    TrayIcon *trayIcon;
    Pop3Session *pop3Session;
    RunController *m_runs;   // the clean by sender over pop3Session, and Stop
    CleanRun *m_cleanRun;    // m_runs' CleanRun
    SpammerList *m_spammers; // what spammerListBox shows
    SpammerListModel *m_spammerModel;
    SpammerListFile
        *m_spammerFile; // "Spamers.txt": written in the background, reloaded when changed
    // The copies kept before every deletion (the clean by sender and the session window).
    std::unique_ptr<DeletedStore> m_deletedStore;
    SendersList *m_senders; // the senders list of the last run
    PositionFile *m_positionFile;
    // The spammer list's file dialogs. SaveDialog1.fileName is the name chosen last; the
    // senders list window offers the same name.
    FileDialogSpec m_openDialog;
    FileDialogSpec m_saveDialog;
    QTimer *startHiddenTimer;  // 1 ms, one-shot: start-hidden step
    QTimer *statusExpiryTimer; // 3000 ms, one-shot: expiry of status messages
    // When automatic cleans come due; its timers below.
    CleaningSchedule *m_schedule;
    QTimer *connectDelayTimer; // 2000 ms, one-shot: start delay after a connect
    QTimer *periodTimer;       // 1000 ms, repeating: period
    QTimer *connectWaitTimer;  // 1000 ms, repeating: wait after a connect
    QTimer *sizeCleanTimer;    // 1000 ms, one-shot: deferred clean by size

    // ---- Other windows of the program (set by ProgramWindows) ----
    SizeCleanSessionDialog *m_sessionDialog = nullptr;
    MessagePreview *m_messagePreview = nullptr;
    SendersWindow *m_sendersWindow = nullptr; // the senders list
    DeletedWindow *m_deletedWindow = nullptr; // "Deleted messages", made when first shown
    AddSpammerDialog *m_addSpammerDialog = nullptr;

    RulesDialog *m_rulesDialog = nullptr;
    // The connection notifier: its first view is taken while the window is built, so the
    // connections up then start nothing.
    ConnectionNotifier *connectionNotifier = nullptr;
    AccountChooser *m_accountChooser = nullptr;
    AccountsController *m_accounts = nullptr;
    OptionsController m_options;
    QString m_machineKey;
    QString m_workDir;
    std::function<void()> m_quitProgram;
    std::function<bool(const QUrl &)> m_openBrowser;
    bool m_accountPinned = false;
    // The latest load of the fields (older answers do nothing), and the end of the window's
    // run it holds while the keyring answers.
    quint64 m_fieldLoad = 0;
    std::function<void()> m_fieldLoadEnded;
    // "Account settings" is looking up the account it opens on.
    bool m_settingsLookup = false;
    bool m_startHiddenDone = false;
    bool m_sizeCleanRunning = false; // the clean by size is in progress
    bool m_rulesTestRunning = false;

    // RunController::Front: one account's clean (the fields' account, or a stored one of
    // "Clean all my accounts"). A run that could not connect or log in leaves its cause on the
    // status line (under "Clean all my accounts" with the account's name); a click with a
    // field empty says which on the status line.
    void loadStoredAccount(const QString &name, const std::function<void(bool)> &then) override;
    void setUpClean(const QString &storedName, CleanSetup *setup) override;
    // A fresh access token for the account in the fields when it signs in with OAuth2
    // (TokenRefresh, joining the refresh in flight for it): then(ok, account with its token),
    // from the event loop for a token account, at once for any other. Not ok (with the status
    // line set, and for a click the offer to sign in again) when there is none. The clean by
    // size takes its token here too.
    void prepareToken(const CleanAccount &account,
                      const std::function<void(bool, const CleanAccount &)> &then) override;
    void cleanEnded(const QString &storedName, const CleanSetup &setup, bool ran,
                    CleanRun::Result result) override;
    // The whole run is over (RunController::finished): the last failure of "Clean all my
    // accounts", a trigger's notice, and a close asked for meanwhile.
    void runsFinished();
    // A trigger's clean: an account's run has ended, and the whole run: the tray says what it
    // deleted (notification.cpp).
    void automaticAccountEnded(CleanRun::Result result);
    void automaticCleanEnded();
    // The refresh's answer for prepareToken: the token into account, or the failure shown.
    bool tokenAnswered(CleanAccount *account, const SessionToken &token, const OAuthError &error,
                       bool unattended);
    // Starts a clean by size; false when it did not start (a run in progress, a field empty).
    bool startSizeClean(bool unattended);
    // The token's answer: the run starts, or false.
    bool sizeCleanAnswered(CleanAccount account, bool unattended);
    void sizeCleanEnded();
    void stopSizeClean();
    SizeCleanRun *m_sizeRun = nullptr;
    RulesDryRun *m_rulesTest = nullptr;
    // Ends the clean by size's turn as the window's one run (RunController::runTask).
    std::function<void()> m_sizeTaskEnded;
    void buildControls();
    void buildMenus();
    void buildTimers();
    void connectHandlers();
    void setKeyboardOrder();
    void onFocusWindowChanged(QWindow *window);
    // Shift+F10: the context menu of the focused control, as the menu key opens it.
    void openContextMenuByKeyboard();
    QWindow *mainWindowHandle() const;

    // Activation tracking: the program's window that had the focus last, and whether it was
    // a modal one (whose closing does not activate the main window).
    QPointer<QWindow> m_lastFocus;
    bool m_lastFocusModal = false;
    bool m_hadFocus = false;
    bool m_endRequested = false;
    bool m_centreAtShow = false;
    QHash<QString, QByteArray> m_trustedCertificates;
    bool m_unattended = false;
    bool m_rescan = false;        // the run under way reads every header (cleanFromScratch)
    QString m_statusText;         // the whole status line; the panel may show it cut
    bool m_statusIsError = false; // shown in red
    QString m_statusNote;         // what the run found about the server, in the tooltip
    // The certificate a trigger's run could not trust: a click on its notice asks about it.
    struct PendingCertificate
    {
        QString hostKey;
        Pop3Error error;
    };
    std::optional<PendingCertificate> m_certificateOffered;
    void showStatusText();
    // Type-ahead in the minutes and seconds lists.
    QString m_typeAhead;
    QObject *m_typeAheadCombo = nullptr;
    QElapsedTimer m_typeAheadClock;
    // The last account of "Clean all my accounts" that could not connect or log in: its cause
    // stays on the status line at the end.
    QString m_lastFailure;
    QStringList m_automaticLines;  // a trigger's run: one line per account that deleted spam
    QString m_runFailure;          // the cause of the last run that could not connect or log in
    bool m_sendersOffered = false; // the last notice offers the senders list
    bool m_deletedOffered = false; // the last notice told of deletions: a click shows them
};
