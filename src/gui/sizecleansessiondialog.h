#pragma once

#include "deleted/copykeeper.h"

#include "pop3/pop3requestclient.h"
#include "pop3/sizecleanheaders.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class MessagePreview;

// The POP3 session window: the second half of the clean by size.
//
// The main window fills host, port, userName, password and the message records
// of the first half (setMessages), empties the list (clearEntries) and shows the window
// modally. Each showing starts a session: a 200 ms step timer issues connect, USER, PASS and
// LIST when logLineCount (the lines written to the activity log activityLog) reaches 0, 2, 5
// and 8; 1500 ms after the listing ends the list is built, one entry per message, captioned
// "No. n Size k KB" + " " + sender line + " " + subject line. With auto delete on (read from
// the owner at the moment of use), every message whose size in KB (octets div 1024) is at or
// above the limit is deleted, one per tick of autoDeleteTimer.
//
// Each entry keeps its own message number and size; its sender and subject are its own
// message's (by message number, or by UIDL id when the server offers UIDL: then a mailbox that
// changed between the two connections is detected and automatic deletion is refused; without
// ids, a listing shorter than the first half's read shows no sender or subject and deletes
// nothing by itself, since its numbers may name other messages; when the first half had ids and
// this session gets none, nothing is deleted by itself either). A
// deletion is reported and its entry removed only when the server accepted the DELE. Closing
// stops the timers, waits for a request in progress, then sends QUIT; when the deletions could
// not be committed (QUIT refused, connection lost) the window says so through reportError.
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
    };

    explicit SizeCleanSessionDialog(QWidget *parent = nullptr);
    SizeCleanSessionDialog(const Intervals &intervals, QWidget *parent = nullptr);
    ~SizeCleanSessionDialog() override;

    void setOwner(const Owner &owner) { m_owner = owner; }
    // The file that keeps the window's size between showings (the position file of the
    // program); none: the size is not kept.
    void setSizeFile(const QString &path) { m_sizeFile = path; }
    void setPreviewWindow(MessagePreview *preview) { m_preview = preview; }
    // Called with the number of deletions once the next session's QUIT has committed them
    // (not called when it committed none). Applies to the next session that starts; setting
    // it again (or to nullptr) before then replaces it.
    void setCommitNotice(std::function<void(int)> notice) { m_nextNotice = std::move(notice); }
    // The first half's records, by message number.
    void setMessages(const SizeCleanMessages &messages) { m_messages = messages; }
    const SizeCleanMessages &messages() const { return m_messages; }
    void clearEntries();

    // Request parameters and outcome (fields of the window, never shown).
    QString host = QStringLiteral("HostEdit");
    QString port = QStringLiteral("PortEdit");
    QString userName = QStringLiteral("UserNameEdit");
    QString password = QStringLiteral("PassWordEdit");
    QString messageNumber = QStringLiteral("1");
    QString messageLines = QStringLiteral("3");
    QString requestInfo = QStringLiteral("InfoLabel");
    // The activity log and the number of lines written to it since the session's start.
    QStringList activityLog;
    qint32 logLineCount = 0;

    Pop3RequestClient *client;
    QTreeWidget *messageList;
    QStatusBar *statusBar;
    QMenu *contextMenu;
    QAction *deleteMessageAction;
    QAction *contextMenuSeparator;
    QAction *previewMessageAction;
    QTimer *stepTimer;
    QTimer *buildTimer;
    QTimer *autoDeleteTimer;
    QTimer *previewTimer;

    QString statusText() const;
    void setStatusText(const QString &text);
    // The entries' message numbers, top to bottom.
    QList<int> entryNumbers() const;
    // Whether the mailbox was found changed since the first half read it.
    bool mailboxChanged() const { return m_changed; }

    // Handlers (design names).
    void startSession();
    void connectToServer();
    void sendUser();
    void sendPass();
    void listAll();
    void deleteMessage();
    void quitSession();
    void stepTick();
    void buildTick();
    void autoDeleteTick();
    void previewTick();
    void contextMenuAboutToShow();
    void deleteSelected();
    void previewSelected();
    // Starts request r, writing name + " started" / " ok" / " failed (...)" to requestInfo.
    // False (and nothing started) when messageNumber is no whole number or the client refused.
    bool runRequest(Pop3RequestClient::Request request, const QString &name);

    void done(int result) override;

signals:
    void statusTextChanged(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Listed
    {
        int number;
        qint64 octets;
        QString line;
    };
    struct PendingDelete
    {
        int number;
        bool automatic;
    };
    // The copy fetched before a DELE (RETR, or TOP n 200 over the whole-message limit).
    struct PendingCopy
    {
        KeptMessage details;
        bool automatic;
        CopyKeeper::Fetch fetch;
    };
    // Copy first, then DELE; a message whose copy cannot be made is kept.
    void requestDeletion(int number, bool automatic);
    void keptWithoutCopy(int number, bool automatic);
    void onCopyDone(int error);
    void finishCopies(bool committed);

    void appendLog(const QString &line);
    void buildList();
    void onRequestDone(int request, int error);
    void onConnectionLost();
    void deletionsLost(const QString &why);
    QTreeWidgetItem *entryFor(int number) const;
    QTreeWidgetItem *selectedEntry() const;
    bool wantUidl() const;
    // The session is closing, or a new showing waits for it to end: what its requests still
    // bring in builds, deletes and previews nothing.
    bool ending() const { return m_closing || m_startWhenIdle; }

    Owner m_owner;
    QString m_sizeFile;
    MessagePreview *m_preview = nullptr;
    QLabel *m_panel0;
    SizeCleanMessages m_messages;
    QList<Listed> m_listing;
    QMap<int, QByteArray> m_sessionUids;
    bool m_uidlRunning = false;
    bool m_buildDue = false;
    bool m_changed = false;
    bool m_unchecked = false; // ids expected, none came: the mailbox could not be compared
    std::optional<PendingDelete> m_pendingDelete;
    std::optional<PendingCopy> m_pendingCopy;
    std::unique_ptr<CopyKeeper> m_copies; // the session's copies; null without a store
    QByteArray m_copyCommand;
    qint64 m_copyBound = -1;
    QSet<int> m_refused; // DELE refused by the server: not tried again automatically
    int m_deletedAccepted = 0;
    std::function<void(int)> m_nextNotice;
    std::function<void(int)> m_notice; // the session's own
    bool m_closing = false;
    bool m_quitWhenIdle = false;
    bool m_startWhenIdle = false; // shown again while the last session was still ending
};
