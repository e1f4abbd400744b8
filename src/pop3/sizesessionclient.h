#pragma once

#include "pop3types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class Pop3Engine;
struct Pop3Reply;

// The size-clean session's POP3 client: requests and events, one request at a time, over
// Pop3Engine (the session window's client).
//
// Before a request the caller sets the host, port, user name, password and message number;
// every request call returns at once: true when the request was started, false when it was
// refused (errorText() says why). What callers rely on:
//  - Refusals: another request in progress, not connected, already connected, a text with a
//    line break, a message number out of range: no display line. A command that the protocol
//    state does not allow (USER when logged in, PASS not after an accepted USER, LIST/UIDL/TOP/
//    DELE before login): one display line, the error text.
//  - Display lines: "> " + every command sent (PASS shown as "PASS ****"), "< " + the greeting
//    and the status line of every reply. Data lines of multi-line replies are not displayed.
//  - Auth: a bearer token (setAccessToken) through SASL, its mechanism XOAUTH2 or OAUTHBEARER,
//    instead of USER and PASS, as Pop3Engine::loginWithToken sends it; one request, two display
//    lines: "> AUTH <mechanism> ****" and "< " + the status line that ends the exchange. A
//    refused token is ErrorReply; errorText() then holds the server's text and the token's
//    status.
//    Server text is plain text, control characters blanked, capped at 512 characters.
//  - LIST: listBegin after the success status line, listLine per listing line (messageNumber,
//    messageSize set), listEnd at the end. UIDL likewise with uidlLine (messageNumber,
//    messageUidl set). A long
//    listing comes in slices of a few milliseconds each, one per turn of the event loop, so a
//    mailbox of any size never holds the loop up; the request is in progress until the last.
//  - TOP "TOP n lines": messageBegin, messageLine per data line (lastResponse, dot unstuffed),
//    messageEnd. messageNumber holds the requested number throughout.
//  - requestDone(request, error) once per accepted request, after all its other events,
//    always through the event queue, never inside the call that started it. error is 0 on
//    success, ErrorReply for "-ERR", ErrorFailed when the connection failed or was lost (the
//    connection is then closed, without QUIT: the server forgets this session's deletions).
//  - QUIT is accepted whenever no other request is in progress; when not connected nothing is
//    sent and it completes at once. The request stays "in progress" until its requestDone.
//
// It runs over Pop3Engine (CAPA and STLS where offered happen inside the connect request and
// are not displayed; the greeting is).
class SizeSessionClient : public QObject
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
    // How a request ended, as it appears in "Request Done ... Error=" lines.
    enum Error
    {
        ErrorNone = 0,
        ErrorReply = 500,  // "-ERR"
        ErrorFailed = 501, // the connection failed or was lost
    };

    explicit SizeSessionClient(QObject *parent = nullptr);
    ~SizeSessionClient() override;

    // Request parameters. host uses the HostSpec syntax; port is the port for a plain host text
    // that names none (110 by default; a pop3s:// text without one keeps 995).
    void setHost(const QString &host) { m_host = host; }
    void setPort(quint16 port) { m_port = port; }
    void setUserName(const QString &userName) { m_userName = userName; }
    void setPassword(const QString &password) { m_password = password; }
    // Instead of the password: the token for sendAuth(), and its mechanism.
    void setAccessToken(const QByteArray &token, const QByteArray &mechanism = "XOAUTH2");
    // The message of the next TOP, DELE or copy; during the events, the message they are about.
    void setMessageNumber(int number) { m_number = number; }
    int messageNumber() const { return m_number; }
    void setMessageLines(int lines) { m_lines = lines; } // TOP's body lines, default 6
    // Event values: the listed size, the unique id, the message line of the event.
    qint64 messageSize() const { return m_size; }
    QByteArray messageUidl() const { return m_uidl; }
    QByteArray lastResponse() const { return m_lastResponse; }

    bool open();
    bool sendUser();
    bool sendPass();
    bool sendAuth();
    bool sendList(); // all messages (the message number is not sent)
    bool sendUidl(); // all messages
    bool sendTop();
    bool sendDele();
    bool sendQuit();
    // The copy before a DELE of the message number: command is "RETR n" or "TOP n lines" for
    // that number, maxBodyBytes bounds the reply. No messageBegin/Line/End: the reply body (as
    // Pop3Reply::body, dot-stuffed) is copyBody() at its requestDone(RequestCopy, ErrorNone),
    // so a preview's log lines never mix with a copy.
    bool sendCopy(const QByteArray &command, qint64 maxBodyBytes);
    QByteArray copyBody() const { return m_copyBody; }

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
    void display(const QString &line);
    void listBegin();
    void listLine();
    void listEnd();
    void uidlBegin();
    void uidlLine();
    void uidlEnd();
    void messageBegin();
    void messageLine();
    void messageEnd();
    void requestDone(SizeSessionClient::Request request, SizeSessionClient::Error error);
    // The connection ended without a request in progress (server closed it, time-out).
    void connectionLost();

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
    void finish(Error error);
    void onReady();
    void onReply(const Pop3Reply &reply);
    void onLoggedIn();
    void onLoginFailed(const Pop3Reply &reply);
    void onError(const Pop3Error &error);
    void onClosed();
    void displayLine(const QByteArray &prefix, const QByteArray &text);
    // The next slice of the LIST or UIDL listing received; all of it when whole is set.
    void deliverListing(bool whole = false);

    QString m_host;
    quint16 m_port = 110;
    QString m_userName;
    QString m_password;
    QByteArray m_accessToken;
    QByteArray m_saslMechanism = "XOAUTH2";
    int m_number = 0;
    int m_lines = 6;
    qint64 m_size = 0;
    QByteArray m_uidl;
    QByteArray m_lastResponse;
    QByteArray m_copyBody;
    Pop3Engine *m_engine;
    Phase m_phase = Phase::Closed;
    int m_current = -1;
    quint64 m_commandId = 0;
    bool m_done = false;   // requestDone already queued for the current request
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
