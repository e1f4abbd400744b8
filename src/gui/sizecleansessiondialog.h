#pragma once

#include "pop3/pop3requestclient.h"
#include "pop3/sizecleanheaders.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QSet>
#include <QStringList>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QMenu;
class QStatusBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TForm4;

// The POP3 session window (POP3ExcercizerForm): the second half of the clean by size.
//
// The main window fills HostEdit, PortEdit, UserNameEdit, PassWordEdit and the message records
// of the first half (setMessages), empties the list (clearEntries) and shows the window
// modally. Each showing starts a session: a 200 ms step timer issues connect, USER, PASS and
// LIST when LogLineCount (the lines written to the activity log DisplayMemo) reaches 0, 2, 5
// and 8; 1500 ms after the listing ends the list is built, one entry per message, captioned
// "No. n Size k KB" + " " + sender line + " " + subject line. With auto delete on (read from
// the owner at the moment of use), every message whose size in KB (octets div 1024) is at or
// above the limit is deleted, one per tick of Timer3.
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
class TPOP3ExcercizerForm : public QDialog
{
    Q_OBJECT
public:
    struct Intervals
    {
        int step = 200;        // Timer1
        int build = 1500;      // Timer2
        int autoDelete = 1000; // Timer3
        int preview = 2000;    // Timer4
    };
    // What the window reads of the main window, at the moment of use.
    struct Owner
    {
        std::function<bool()> autoDelete;                 // CheckBox10 checked
        std::function<QString()> limitText;               // MaskEdit1's text, the limit in KB
        std::function<void(const QString &)> reportError; // the error box
    };

    explicit TPOP3ExcercizerForm(QWidget *parent = nullptr);
    TPOP3ExcercizerForm(const Intervals &intervals, QWidget *parent = nullptr);
    ~TPOP3ExcercizerForm() override;

    void setOwner(const Owner &owner) { m_owner = owner; }
    void setPreviewWindow(TForm4 *preview) { m_preview = preview; }
    // Called with the number of deletions once the next session's QUIT has committed them
    // (not called when it committed none). Applies to the next session that starts; setting
    // it again (or to nullptr) before then replaces it.
    void setCommitNotice(std::function<void(int)> notice) { m_nextNotice = std::move(notice); }
    // The first half's records, by message number.
    void setMessages(const SizeCleanMessages &messages) { m_messages = messages; }
    void clearEntries();

    // Request parameters and outcome (fields of the window, never shown).
    QString HostEdit = QStringLiteral("HostEdit");
    QString PortEdit = QStringLiteral("PortEdit");
    QString UserNameEdit = QStringLiteral("UserNameEdit");
    QString PassWordEdit = QStringLiteral("PassWordEdit");
    QString MsgNumEdit = QStringLiteral("1");
    QString MsgLinesEdit = QStringLiteral("3");
    QString InfoLabel = QStringLiteral("InfoLabel");
    // The activity log and the number of lines written to it since the session's start.
    QStringList DisplayMemo;
    qint32 LogLineCount = 0;

    Pop3RequestClient *Pop3Client;
    QTreeWidget *ListBox1;
    QStatusBar *StatusBar1;
    QMenu *PopupMenu1;
    QAction *Deletemessage1;
    QAction *N1;
    QAction *Previewmessage1;
    QTimer *Timer1;
    QTimer *Timer2;
    QTimer *Timer3;
    QTimer *Timer4;

    QString statusText() const;
    void setStatusText(const QString &text);
    // The entries' message numbers, top to bottom.
    QList<int> entryNumbers() const;
    // Whether the mailbox was found changed since the first half read it.
    bool mailboxChanged() const { return m_changed; }

    // Handlers (design names).
    void Button1Click();
    void ConnectButtonClick();
    void UserButtonClick();
    void PassButtonClick();
    void ListAllButtonClick();
    void DeleteButtonClick();
    void QuittButtonClick();
    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    void Timer4Timer();
    void PopupMenu1Popup();
    void Deletemessage1Click();
    void Previewmessage1Click();
    // Starts request r, writing name + " started" / " ok" / " failed (...)" to InfoLabel.
    // False (and nothing started) when MsgNumEdit is no whole number or the client refused.
    bool RunRequest(Pop3RequestClient::Request request, const QString &name);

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
    TForm4 *m_preview = nullptr;
    QLabel *m_panel0;
    SizeCleanMessages m_messages;
    QList<Listed> m_listing;
    QMap<int, QByteArray> m_sessionUids;
    bool m_uidlRunning = false;
    bool m_buildDue = false;
    bool m_changed = false;
    bool m_unchecked = false; // ids expected, none came: the mailbox could not be compared
    std::optional<PendingDelete> m_pendingDelete;
    QSet<int> m_refused; // DELE refused by the server: not tried again automatically
    int m_deletedAccepted = 0;
    std::function<void(int)> m_nextNotice;
    std::function<void(int)> m_notice; // the session's own
    bool m_closing = false;
    bool m_quitWhenIdle = false;
    bool m_startWhenIdle = false; // shown again while the last session was still ending
};
