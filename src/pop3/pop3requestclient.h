#pragma once

#include "pop3types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class Pop3Engine;
struct Pop3Reply;

// The request/event POP3 client of the session window (the window's Pop3Client).
//
// One request at a time. Before a request the caller sets Host, Port, UserName, PassWord and
// MsgNum; every request call returns at once: true when the request was started, false when it
// was refused (errorText() says why). What callers rely on:
//  - Refusals: another request in progress, not connected, already connected, a text with a
//    line break, a message number out of range: no display line. A command that the protocol
//    state does not allow (USER when logged in, PASS not after an accepted USER, LIST/UIDL/TOP/
//    DELE before login): one display line, the error text.
//  - Display lines: "> " + every command sent (PASS shown as "PASS ****"), "< " + the greeting
//    and the status line of every reply. Data lines of multi-line replies are not displayed.
//  - Auth: a bearer token (AccessToken) through SASL SaslMechanism (XOAUTH2 or OAUTHBEARER)
//    instead of USER and PASS, as Pop3Engine::loginWithToken sends it; one request, two display
//    lines: "> AUTH <mechanism> ****" and "< " + the status line that ends the exchange. A
//    refused token is ErrorReply; errorText() then holds the server's text and the token's
//    status.
//    Server text is plain text, control characters blanked, capped at 512 characters.
//  - LIST: ListBegin after the success status line, ListLine per listing line (MsgNum, MsgSize
//    set), ListEnd at the end. UIDL likewise with UidlLine (MsgNum, MsgUidl set). A long
//    listing comes in slices of a few milliseconds each, one per turn of the event loop, so a
//    mailbox of any size never holds the loop up; the request is in progress until the last.
//  - TOP "TOP MsgNum MsgLines": MessageBegin, MessageLine per data line (LastResponse, dot
//    unstuffed), MessageEnd. MsgNum holds the requested number throughout.
//  - RequestDone(request, error) once per accepted request, after all its other events,
//    always through the event queue, never inside the call that started it. error is 0 on
//    success, ErrorReply for "-ERR", ErrorFailed when the connection failed or was lost (the
//    connection is then closed, without QUIT: the server forgets this session's deletions).
//  - QUIT is accepted whenever no other request is in progress; when not connected nothing is
//    sent and it completes at once. The request stays "in progress" until its RequestDone.
//
// It runs over Pop3Engine (CAPA and STLS where offered happen inside the connect request and
// are not displayed; the greeting is).
class Pop3RequestClient : public QObject
{
    Q_OBJECT
public:
    // Request kinds as they appear in "Request Done Rq=" lines.
    enum Request
    {
        RequestConnect = 0,
        RequestUser = 1,
        RequestPass = 2,
        RequestAuth = 3,
        RequestQuit = 4,
        RequestList = 6,
        RequestTop = 8,
        RequestDele = 9,
        RequestUidl = 13,
        // The copy kept before a DELE (deleted-messages store): no message events.
        RequestCopy = 20,
    };
    static constexpr int ErrorNone = 0;
    static constexpr int ErrorReply = 500;
    static constexpr int ErrorFailed = 501;

    explicit Pop3RequestClient(QObject *parent = nullptr);
    ~Pop3RequestClient() override;

    // Request parameters. Host uses the HostSpec syntax; Port is the port for a Host text that
    // names none ("110", or a service name "pop3").
    QString Host;
    QString Port = QStringLiteral("pop3");
    QString UserName;
    QString PassWord;
    // Instead of PassWord: the token for Auth(), and its mechanism.
    QByteArray AccessToken;
    QByteArray SaslMechanism = "XOAUTH2";
    int MsgNum = 0;
    int MsgLines = 6;
    // Event values.
    qint64 MsgSize = 0;
    QByteArray MsgUidl;
    QByteArray LastResponse;

    bool Connect();
    bool User();
    bool Pass();
    bool Auth();
    bool List(); // all messages (MsgNum is not sent)
    bool Uidl(); // all messages
    bool Top();
    bool Dele();
    bool Quit();
    // The copy before a DELE of MsgNum: command is "RETR n" or "TOP n lines" for that number,
    // maxBodyBytes bounds the reply. No MessageBegin/Line/End: the reply body (as
    // Pop3Reply::body, dot-stuffed) is in CopyBody at its RequestDone(RequestCopy, 0), so a
    // preview's log lines never mix with a copy.
    bool Copy(const QByteArray &command, qint64 maxBodyBytes);
    QByteArray CopyBody;

    QString errorText() const { return m_errorText; }
    bool busy() const { return m_current >= 0; }
    bool connected() const;
    bool loggedIn() const { return m_phase == Phase::LoggedIn; }
    // The failure behind the last ErrorFailed (program's message, server text apart).
    Pop3Error lastError() const { return m_lastError; }
    // Whether QUIT went out on this connection: a QUIT that ends ErrorFailed after it did may
    // have committed the deletions or not (its answer was lost).
    bool quitSent() const { return m_quitSent; }

    void setTrust(const TlsTrust &trust);
    void setTimeout(int milliseconds);

signals:
    void Display(const QString &line);
    void ListBegin();
    void ListLine();
    void ListEnd();
    void UidlBegin();
    void UidlLine();
    void UidlEnd();
    void MessageBegin();
    void MessageLine();
    void MessageEnd();
    void RequestDone(int request, int error);
    // The connection ended without a request in progress (server closed it, time-out).
    void ConnectionLost();

private:
    enum class Phase
    {
        Closed,
        Connecting,
        Connected,
        UserAccepted,
        LoggedIn,
        Quitting
    };

    bool refuse(const QString &text, bool display = false);
    bool begin(Request request);
    bool sendCommand(Request request, const QByteArray &line, bool multiLine,
                     qint64 maxBodyBytes = -1);
    void finish(int error);
    void onReady();
    void onReply(const Pop3Reply &reply);
    void onLoggedIn();
    void onLoginFailed(const Pop3Reply &reply);
    void onError(const Pop3Error &error);
    void onClosed();
    void display(const QByteArray &prefix, const QByteArray &text);
    // The next slice of the LIST or UIDL listing received; all of it when whole is set.
    void deliverListing(bool whole = false);

    Pop3Engine *m_engine;
    Phase m_phase = Phase::Closed;
    int m_current = -1;
    quint64 m_commandId = 0;
    bool m_done = false;   // RequestDone already queued for the current request
    bool m_failed = false; // the engine reported a failure during the current request
    QString m_errorText;
    Pop3Error m_lastError;
    bool m_requireTls = false;
    // The status line that accepted the token (the engine's CAPA after login follows it).
    QByteArray m_authStatus;
    // The listing being handed out line by line, and the next line.
    QList<QByteArray> m_listing;
    qsizetype m_listingAt = -1; // -1: none under way
    bool m_quitSent = false;
};
