#pragma once

#include "filter/sizecleansession.h"

#include <QDialog>
#include <QList>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QTreeView;
class MessagePreview;

// The POP3 session window: the second half of the clean by size, a view over SizeCleanSession.
//
// The clean by size (SizeCleanRun) fills the session's account and the message records of the
// first half, and the main window shows the window, modal but without a nested wait (show()):
// the run goes on when the session has ended. Each showing
// starts a session; its entries fill the list, one per message, captioned "No. n Size k KB" +
// " " + sender line + " " + subject line; its status texts go to the status bar. The context
// menu deletes or previews the selected entry; after a deletion nothing stays selected. The
// preview window shows (modal, without a nested wait) 2000 ms after its TOP was sent. Closing ends
// the session (QUIT once the request in progress is done); when the deletions could not be
// committed the window says so through reportError. By keyboard: Delete deletes the selected entry;
// Escape closes, asking first when deletions are waiting to be committed.
class SizeCleanSessionDialog : public QDialog
{
    Q_OBJECT
public:
    struct Intervals
    {
        int step = 200;        // stepTimer
        int build = 1500;      // buildTimer
        int autoDelete = 1000; // autoDeleteTimer
        int preview = 2000;    // previewTimer
    };
    // What the window reads of the main window, at the moment of use.
    struct Owner
    {
        std::function<bool()> autoDelete;                 // "Auto delete msgs larger than" checked
        std::function<QString()> limitText;               // the size limit field's text, in KB
        std::function<void(const QString &)> reportError; // the error box
        // Where the copy before each DELE goes; null: the session deletes without copies.
        DeletedStore *deletedStore = nullptr;
        // The learned score's model, taught the deletions by hand; empty: none.
        QString learnedPath;
    };

    explicit SizeCleanSessionDialog(QWidget *parent = nullptr);
    SizeCleanSessionDialog(const Intervals &intervals, QWidget *parent = nullptr);
    ~SizeCleanSessionDialog() override;

    void setOwner(const Owner &owner);
    // The file that keeps the window's size between showings (the position file of the
    // program); none: the size is not kept.
    void setSizeFile(const QString &path) { m_sizeFile = path; }
    void setPreviewWindow(MessagePreview *preview) { m_preview = preview; }
    // Called with the number of deletions once the next session's QUIT has committed them
    // (not called when it committed none). Applies to the next session that starts; setting
    // it again (or to nullptr) before then replaces it.
    void setCommitNotice(std::function<void(int)> notice)
    {
        m_session->setCommitNotice(std::move(notice));
    }
    // The first half's records, by message number.
    void setMessages(const SizeCleanMessages &messages) { m_session->setMessages(messages); }
    const SizeCleanMessages &messages() const { return m_session->messages(); }
    void clearEntries();

    // The session the window shows (its account, activity log, requests, client and timers).
    SizeCleanSession *session() const { return m_session; }

    QString statusText() const;
    void setStatusText(const QString &text);
    // The entries' message numbers, top to bottom.
    QList<int> entryNumbers() const;
    // Whether the mailbox was found changed since the first half read it.
    bool mailboxChanged() const { return m_session->mailboxChanged(); }

    void previewTick();
    void contextMenuAboutToShow();
    void deleteSelected();
    void previewSelected();

    // Escape: closing commits this session's deletions, so with any to commit it asks first.
    void escapePressed();

    void done(int result) override;

signals:
    void statusTextChanged(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;
    // Delete deletes the selected entry, as the menu's "Delete message"; Escape asks first;
    // Shift+F10 opens the context menu.
    void keyPressEvent(QKeyEvent *event) override;

private:
    // The controls walk of docs/control-names.md reads the members by name.
    friend class TestControlNames;

    // The selected entry's message number, 0 when none is selected.
    int selectedNumber() const;

    SizeCleanSession *const m_session;
    // The session's timers, under their designer names.
    QTimer *const stepTimer;
    QTimer *const buildTimer;
    QTimer *const autoDeleteTimer;
    QTreeView *messageList;
    QStatusBar *statusBar;
    QMenu *contextMenu;
    QAction *deleteMessageAction;
    QAction *contextMenuSeparator;
    QAction *previewMessageAction;
    QTimer *previewTimer;

    Owner m_owner;
    QString m_sizeFile;
    MessagePreview *m_preview = nullptr;
    QLabel *m_panel0;
};
