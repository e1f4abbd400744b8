/*
 * Gives tests typed access to the controls of the program's windows, and a wait for a cleaning run
 * to end. A test passes a window to ui(), whose overloads choose the controls type that fits the
 * window's class; a getter on it calls Controls::find() with a type and an object name. The
 * controls objects share no state and cache nothing: they hold a pointer to the window and search
 * its object tree again on each call. The window therefore has to outlive them. The same object
 * name can stand for different controls in different windows, so the result depends on which
 * window was passed.
 */
#pragma once

#include "gui/accountchooser.h"
#include "gui/addspammerdialog.h"
#include "gui/deletedwindow.h"
#include "gui/deletionquestion.h"
#include "gui/mainwindow/accountscontroller.h"
#include "gui/mainwindow/mainwindow.h"
#include "gui/messagepreview.h"
#include "gui/platform/trayicon.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"
#include "gui/spammerlistview.h"
#include "platform/connectionnotifier.h"
#include "pop3/pop3session.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

// A window's controls as a user meets them, each found by its objectName (its designer name,
// docs/control-names.md) among the window's own objects: not inside another window it owns
// (the Deleted messages window, the window "Rules"). A name that is missing or found twice ends
// the test program at once, naming it.
class Controls
{
public:
    // Stores the pointer as it is. find() uses it without a null check, so the window has to exist
    // by the first getter call, not just by the time a test ends.
    explicit Controls(const QWidget *window) : m_window(window) {}

    // T must be a QObject class with its own Q_OBJECT, since the search matches by meta-object. A
    // subclass of T matches too. The pointer returned is not const even for a const window, so a
    // test can click or type through it; the object stays the property of its parent.
    template <typename T> T *find(const char *name) const
    {
        T *found = nullptr;
        // findChildren() goes down the whole tree, not just to direct children, so a control
        // nested in layout containers or a menu is found. That depth also reaches into other
        // windows parented to this one, which is why each candidate is checked next.
        for (T *candidate : m_window->findChildren<T *>(QString::fromLatin1(name))) {
            if (!ownWindow(candidate))
                continue;
            // The loop runs on after the first match so that a second one is noticed; returning
            // early would let a test drive whichever came first. Objects of another type with the
            // same name don't count, as the search has already filtered by T.
            if (found)
                qFatal("the window has two objects named %s", name);
            found = candidate;
        }
        // Also reached when the name exists but belongs to an object that is not a T, or lies
        // inside another window. The message gives the type asked for, which helps to tell these
        // cases apart. Getters thus never return null, and callers need no check.
        if (!found)
            qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
        return found;
    }

private:
    // Whether the object belongs to the window itself, not to another window it owns.
    bool ownWindow(const QObject *object) const
    {
        // The walk starts at the parent, so an object that is itself a window, such as a popup
        // menu, is not refused for that. It stops at m_window before testing it, since m_window is
        // normally a window too. Example: a button inside a senders window owned by the main
        // window meets the senders window first and is refused, while a search from the senders
        // window accepts it.
        for (const QObject *o = object->parent(); o && o != m_window; o = o->parent()) {
            // A parent may be a plain QObject; the cast then gives null and the walk goes on
            // upwards.
            const auto *widget = qobject_cast<const QWidget *>(o);
            // A QMenu counts as a window for Qt because it is a popup. Without this exception,
            // actions parented to a menu would be refused and their getters would end the program.
            if (widget && widget->isWindow() && !qobject_cast<const QMenu *>(widget))
                return false;
        }
        return true;
    }

    // Not owned, and not cleared when the window is destroyed.
    const QWidget *m_window;
};

// The main window's.
class WindowControls : public Controls
{
public:
    using Controls::Controls;

    Pop3Session *pop3Session() const { return find<Pop3Session>("SakPOP1"); }
    TrayIcon *trayIcon() const { return find<TrayIcon>("TrayIcon1"); }
    QLineEdit *accountNameEdit() const { return find<QLineEdit>("Edit1"); }
    QLabel *hostLabel() const { return find<QLabel>("Label1"); }
    QLineEdit *hostEdit() const { return find<QLineEdit>("EditHost"); }
    QLabel *userLabel() const { return find<QLabel>("Label3"); }
    QLineEdit *userEdit() const { return find<QLineEdit>("EditUserId"); }
    QLabel *passwordLabel() const { return find<QLabel>("Label4"); }
    QLineEdit *passwordEdit() const { return find<QLineEdit>("EditPasswd"); }
    QToolButton *cleanNowButton() const { return find<QToolButton>("Cnt"); }
    QToolButton *cleanBySizeButton() const { return find<QToolButton>("Button1"); }
    QLabel *spammersLabel() const { return find<QLabel>("Label2"); }
    SpammerListView *spammerListBox() const { return find<SpammerListView>("ListBox1"); }
    QCheckBox *startWithSystemBox() const { return find<QCheckBox>("CheckBox1"); }
    QToolButton *hideToTrayButton() const { return find<QToolButton>("Widget1"); }
    QToolButton *windowMenuButton() const { return find<QToolButton>("windowMenuButton"); }
    QCheckBox *cleanOnConnectBox() const { return find<QCheckBox>("CheckBox3"); }
    QLabel *cleanOnConnectLabel() const { return find<QLabel>("Label5"); }
    QCheckBox *waitBox() const { return find<QCheckBox>("CheckBox6"); }
    QComboBox *waitSecondsCombo() const { return find<QComboBox>("ComboBox1"); }
    QLabel *waitSecondsLabel() const { return find<QLabel>("Label7"); }
    QCheckBox *runMinimizedBox() const { return find<QCheckBox>("CheckBox2"); }
    QCheckBox *previewBox() const { return find<QCheckBox>("CheckBox4"); }
    QCheckBox *cleanPeriodicallyBox() const { return find<QCheckBox>("CheckBox5"); }
    // The object is a combo box despite its name. The type has to match the real class: asking for
    // a QLineEdit of this name would not find the combo.
    QComboBox *periodMinutesCombo() const { return find<QComboBox>("Edit2"); }
    QLabel *periodMinutesLabel() const { return find<QLabel>("Label6"); }
    QCheckBox *showSendersBox() const { return find<QCheckBox>("CheckBox7"); }
    QCheckBox *learnedScoreBox() const { return find<QCheckBox>("CheckBoxLearned"); }
    QCheckBox *lanUserBox() const { return find<QCheckBox>("CheckBox8"); }
    QCheckBox *cleanBySizeBox() const { return find<QCheckBox>("CheckBox9"); }
    QCheckBox *autoDeleteLargeBox() const { return find<QCheckBox>("CheckBox10"); }
    QLineEdit *sizeLimitEdit() const { return find<QLineEdit>("MaskEdit1"); }
    QLabel *sizeLimitUnitLabel() const { return find<QLabel>("Label8"); }
    QCheckBox *cleanAllAccountsBox() const { return find<QCheckBox>("CheckBox11"); }
    QProgressBar *progressBar() const { return find<QProgressBar>("ProgressBar1"); }
    QStatusBar *statusBar() const { return find<QStatusBar>("StatusBar1"); }
    QLabel *statusPanel() const { return find<QLabel>("StatusPanel0"); }
    QLabel *spareStatusPanel() const { return find<QLabel>("StatusPanel1"); }
    QMenu *spammerListMenu() const { return find<QMenu>("PopupMenu1"); }
    // The object names of this menu's actions mislead: "Savetofile1" is the adding action and
    // "Loadfromfile1" the removing one, while loading and saving carry the names ending in 2. In
    // the senders list "Savetofile1" does stand for saving.
    QAction *addSpammerAction() const { return find<QAction>("Savetofile1"); }
    QAction *removeSpammerAction() const { return find<QAction>("Loadfromfile1"); }
    QAction *spammerListSeparator() const { return find<QAction>("N1"); }
    QAction *loadSpammersAction() const { return find<QAction>("Loadfromfile2"); }
    QAction *saveSpammersAction() const { return find<QAction>("Savetofile2"); }
    QMenu *windowMenu() const { return find<QMenu>("PopupMenu2"); }
    QAction *stopAction() const { return find<QAction>("Stop1"); }
    QAction *rescanAction() const { return find<QAction>("rescanAction"); }
    QAction *stopSeparator() const { return find<QAction>("N2"); }
    QAction *changeAccountAction() const { return find<QAction>("Changeaccount1"); }
    QAction *saveAccountAction() const { return find<QAction>("Saveaccountdata1"); }
    QAction *accountSettingsAction() const { return find<QAction>("accountSettingsAction"); }
    QAction *deleteAccountAction() const { return find<QAction>("Deleteaccount1"); }
    QAction *uninstallSeparator() const { return find<QAction>("N3"); }
    QAction *uninstallAction() const { return find<QAction>("Uninstall1"); }
    QAction *rulesSeparator() const { return find<QAction>("rulesSeparator"); }
    QAction *rulesAction() const { return find<QAction>("rulesAction"); }
    QAction *deletedSeparator() const { return find<QAction>("DeletedSeparator"); }
    QAction *deletedMessagesAction() const { return find<QAction>("DeletedMessages"); }
    QMenu *trayMenu() const { return find<QMenu>("PopupMenu3"); }
    QAction *trayCleanNowAction() const { return find<QAction>("Clearnow1"); }
    QAction *showProgramAction() const { return find<QAction>("Showprogram1"); }
    QAction *minimizeAction() const { return find<QAction>("Minimize1"); }
    QAction *exitAction() const { return find<QAction>("Exit1"); }
    QAction *trayDeletedSeparator() const { return find<QAction>("TrayDeletedSeparator"); }
    QAction *trayDeletedMessagesAction() const { return find<QAction>("TrayDeletedMessages"); }
    QMenu *hostMenu() const { return find<QMenu>("PopupMenu4"); }
    QAction *setAsDefaultAction() const { return find<QAction>("Setasdefault1"); }
    // A timer is no widget but is found the same way, through its QObject parents, so it needs
    // this window among its ancestors.
    QTimer *connectDelayTimer() const { return find<QTimer>("Timer1"); }
    QTimer *startHiddenTimer() const { return find<QTimer>("Timer2"); }
    QTimer *periodTimer() const { return find<QTimer>("Timer3"); }
    QTimer *statusExpiryTimer() const { return find<QTimer>("Timer4"); }
    QTimer *connectWaitTimer() const { return find<QTimer>("Timer5"); }
    QTimer *sizeCleanTimer() const { return find<QTimer>("Timer6"); }
    ConnectionNotifier *connectionNotifier() const
    {
        return find<ConnectionNotifier>("FnugryRASNotify1");
    }
};

// A caption as the user reads it: a mnemonic's "&" is not shown, "&&" shows one "&".
inline QString shownText(const QString &caption)
{
    // At an "&" the loop steps over it and copies the next character unseen, which handles both
    // cases: "&Stop" gives "Stop", and in "A && B" the first "&" is skipped and the second copied,
    // giving "A & B". A lone "&" at the very end has nothing after it and is kept. An empty
    // caption gives an empty string.
    QString out;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption.at(i) == QLatin1Char('&') && i + 1 < caption.size())
            ++i;
        out += caption.at(i);
    }
    return out;
}

// The senders list's.
struct SendersControls : Controls
{
    using Controls::Controls;
    // The names here repeat some of the main window's, such as "PopupMenu1"; ownWindow() keeps the
    // two sets apart when one window owns the other.
    QTreeWidget *sendersView() const { return find<QTreeWidget>("ListView1"); }
    QMenu *contextMenu() const { return find<QMenu>("PopupMenu1"); }
    QAction *saveToFileAction() const { return find<QAction>("Savetofile1"); }
};

// The accounts chooser's.
struct ChooserControls : Controls
{
    using Controls::Controls;
    // In the main window "ComboBox1" is the wait seconds combo instead.
    QComboBox *accountCombo() const { return find<QComboBox>("ComboBox1"); }
};

// The message preview's.
struct PreviewControls : Controls
{
    using Controls::Controls;
    QPlainTextEdit *textView() const { return find<QPlainTextEdit>("Memo1"); }
};

// The Add Spamer dialog's.
struct AddSpammerControls : Controls
{
    using Controls::Controls;
    // "Label1" to "Label4" exist in the main window as well, for other labels.
    QLabel *hintLabel1() const { return find<QLabel>("Label1"); }
    QLabel *hintLabel2() const { return find<QLabel>("Label2"); }
    QLabel *hintLabel3() const { return find<QLabel>("Label3"); }
    QLabel *hintLabel4() const { return find<QLabel>("Label4"); }
    QLabel *hintLabel5() const { return find<QLabel>("Label5"); }
    QLabel *hintLabel6() const { return find<QLabel>("Label6"); }
    QLineEdit *entryEdit() const { return find<QLineEdit>("edtDomain"); }
    // A QPushButton here, whereas the main window's "Button1" is a QToolButton, so the two getters
    // can't be swapped.
    QPushButton *okButton() const { return find<QPushButton>("Button1"); }
    QPushButton *cancelButton() const { return find<QPushButton>("Button2"); }
};

// The Deleted messages window's.
struct DeletedControls : Controls
{
    using Controls::Controls;
    QLineEdit *searchEdit() const { return find<QLineEdit>("DeletedSearch"); }
    // An item's data in column 0 (Qt::UserRole) is its row's id.
    QTreeWidget *rowsView() const { return find<QTreeWidget>("DeletedRows"); }
    QPlainTextEdit *previewText() const { return find<QPlainTextEdit>("DeletedPreview"); }
    QPushButton *restoreButton() const { return find<QPushButton>("DeletedRestore"); }
    QPushButton *notSpamButton() const { return find<QPushButton>("DeletedNotSpam"); }
    QPushButton *saveButton() const { return find<QPushButton>("DeletedSave"); }
    QPushButton *deleteButton() const { return find<QPushButton>("DeletedDelete"); }
    QPushButton *emptyButton() const { return find<QPushButton>("DeletedEmpty"); }
    QPushButton *undoButton() const { return find<QPushButton>("DeletedUndo"); }
    QPushButton *optionsButton() const { return find<QPushButton>("DeletedOptions"); }
    QLabel *statusLabel() const { return find<QLabel>("DeletedStatus"); }
};

// The Deleted messages options dialog's.
struct BinOptionsControls : Controls
{
    using Controls::Controls;
    QCheckBox *keepCopiesBox() const { return find<QCheckBox>("KeepCopies"); }
    QSpinBox *wholeLimitBox() const { return find<QSpinBox>("WholeLimit"); }
    QSpinBox *retentionBox() const { return find<QSpinBox>("RetentionDays"); }
    QSpinBox *totalSizeBox() const { return find<QSpinBox>("TotalSize"); }
    QSpinBox *rowLimitBox() const { return find<QSpinBox>("RowLimit"); }
    QComboBox *restoreKindBox() const { return find<QComboBox>("RestoreKind"); }
    QLineEdit *restoreTargetEdit() const { return find<QLineEdit>("RestoreTarget"); }
    QPushButton *browseButton() const { return find<QPushButton>("RestoreBrowse"); }
};

// The question before a deletion's.
struct DeletionQuestionControls : Controls
{
    using Controls::Controls;
    QLabel *summaryLabel() const { return find<QLabel>("DeletionSummary"); }
    QPlainTextEdit *headerView() const { return find<QPlainTextEdit>("DeletionHeader"); }
    QPushButton *yesButton() const { return find<QPushButton>("DeletionYes"); }
    QPushButton *noButton() const { return find<QPushButton>("DeletionNo"); }
};

// The result is a small value holding the window's pointer, cheap to make anew for each use, as in
// ui(window).searchEdit().
inline DeletedControls ui(const DeletedWindow *window)
{
    return DeletedControls(window);
}
inline DeletedControls ui(const DeletedWindow &window)
{
    return DeletedControls(&window);
}
// This dialog and the deletion question have just the reference form, so a pointer to them has to
// be dereferenced first.
inline BinOptionsControls ui(const BinOptionsDialog &dialog)
{
    return BinOptionsControls(&dialog);
}
inline DeletionQuestionControls ui(const DeletionQuestion &question)
{
    return DeletionQuestionControls(&question);
}

inline SendersControls ui(const SendersWindow *window)
{
    return SendersControls(window);
}
inline ChooserControls ui(const AccountChooser *window)
{
    return ChooserControls(window);
}
// The session window's (the clean by size): its list, menu and timers.
class SessionWindowControls : public Controls
{
public:
    using Controls::Controls;
    // Asked for as the base class QTreeView, so an object of a subclass would do. QTreeView comes
    // in through QTreeWidget, which derives from it.
    QTreeView *messageList() const { return find<QTreeView>("ListBox1"); }
    QStatusBar *statusBar() const { return find<QStatusBar>("StatusBar1"); }
    QMenu *contextMenu() const { return find<QMenu>("PopupMenu1"); }
    QAction *deleteMessageAction() const { return find<QAction>("Deletemessage1"); }
    QAction *contextMenuSeparator() const { return find<QAction>("N1"); }
    QAction *previewMessageAction() const { return find<QAction>("Previewmessage1"); }
    // The timer numbers don't carry over between windows: "Timer1" is the step timer here and the
    // connect delay timer in the main window.
    QTimer *stepTimer() const { return find<QTimer>("Timer1"); }
    QTimer *buildTimer() const { return find<QTimer>("Timer2"); }
    QTimer *autoDeleteTimer() const { return find<QTimer>("Timer3"); }
    QTimer *previewTimer() const { return find<QTimer>("Timer4"); }
};
inline SessionWindowControls ui(const SizeCleanSessionDialog *window)
{
    return SessionWindowControls(window);
}
inline SessionWindowControls ui(const SizeCleanSessionDialog &window)
{
    return SessionWindowControls(&window);
}
inline PreviewControls ui(const MessagePreview *window)
{
    return PreviewControls(window);
}
inline AddSpammerControls ui(const AddSpammerDialog *window)
{
    return AddSpammerControls(window);
}
// Passes the raw pointer on, so W needs an overload that takes a pointer. The call depends on W
// and is resolved where the template is used, which is how the MainWindow overload is found
// although it is declared further down. An empty pointer is not caught here and fails in the first
// getter.
template <typename W> auto ui(const std::unique_ptr<W> &window)
{
    return ui(window.get());
}

inline WindowControls ui(const MainWindow *window)
{
    return WindowControls(window);
}
inline WindowControls ui(const MainWindow &window)
{
    return WindowControls(&window);
}

// A click on "Clean now!" (or a trigger) starts the window's run and returns; this waits until
// the whole run is over (RunController::finished), as a user waits for its end texts.
inline bool waitForRunEnd(const MainWindow *window, int timeoutMs = 60000)
{
    // qWaitFor() keeps handling events, which lets the run move on, and tests the condition again
    // and again. It returns true at once if no run is going, so start the run before calling this.
    // False means the run was still going after timeoutMs; it is not stopped. The window must stay
    // alive during the wait, since the lambda holds its bare pointer.
    return QTest::qWaitFor([window] { return !window->runs()->running(); }, timeoutMs);
}
