#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// SASL for POP3 (RFC 5034): what the client says after "AUTH <mechanism>" and the server's
// "+" prompt, one base64 line each. The responses hold secrets: never log them (the engine logs
// "****" in their place).
namespace Sasl {

// The mechanisms of CAPA's "SASL" line (RFC 2449 section 6.9), upper case; empty without one.
QList<QByteArray> offeredMechanisms(const QList<QByteArray> &capaLines);

// The base64 responses.
// PLAIN (RFC 4616): "\0user\0password".
QByteArray plainResponse(const QByteArray &user, const QByteArray &password);
// XOAUTH2 (Google's and Microsoft's): "user=U\1auth=Bearer T\1\1".
QByteArray xoauth2Response(const QByteArray &user, const QByteArray &token);
// OAUTHBEARER (RFC 7628): the GS2 header "n,a=U," (with "," and "=" in U as "=2C" and "=3D"),
// then "\1auth=Bearer T\1\1".
QByteArray oauthBearerResponse(const QByteArray &user, const QByteArray &token);

// After a refused token the server sends "+ " and base64 JSON ({"status":"401",...} for
// XOAUTH2, {"status":"invalid_token"} for OAUTHBEARER; RFC 7628 section 3.2.2). The status
// value, or empty when the challenge is not such JSON.
QByteArray errorStatus(const QByteArray &base64Challenge);

// Dovecot reads at most 8188 base64 characters in one response line and closes the
// connection beyond; other servers allow more. A response longer than this is refused before
// it is sent, with a clear error.
constexpr int kMaxResponseLength = 8188;

// APOP (RFC 1939 section 7): the greeting's timestamp "<...@...>", or empty when it has none,
// and the digest "APOP user" sends: MD5 of the timestamp followed by the password, in lower-case
// hex. The digest stands for the password on the wire: shown as "****" too.
QByteArray apopTimestamp(const QByteArray &greeting);
QByteArray apopDigest(const QByteArray &timestamp, const QByteArray &password);

} // namespace Sasl

// LOGIN-DELAY (RFC 2449 section 6.5): the least number of seconds a server wants between two
// logins to a mailbox. The automatic triggers skip a session that would come sooner; a click
// sooner is told how long to wait.
class LoginDelays
{
public:
    // The seconds of CAPA's "LOGIN-DELAY n" line (also "LOGIN-DELAY n USER"); 0 without one.
    static int fromCapabilities(const QList<QByteArray> &capaLines);

    // Where the delays outlive the process (the settings, set at the program's start); without
    // one they hold for this process only.
    class Store
    {
    public:
        virtual ~Store() = default;
        virtual bool read(const QString &key, qint64 *atMs, qint64 *delayMs) = 0;
        // delayMs 0: forgets the mailbox.
        virtual void write(const QString &key, qint64 atMs, qint64 delayMs) = 0;
    };
    void setStore(Store *store);

    // The key of a mailbox "host text \n user": the host name without scheme and port, case
    // folded, and the user, so that the same mailbox through another port waits too.
    static QString mailboxKey(const QString &mailbox);

    // A login to the mailbox (its host and user, say) took place at nowMs, where the server
    // asked for delaySeconds between logins. A delay of 0 forgets the mailbox.
    void loggedIn(const QString &mailbox, qint64 nowMs, int delaySeconds);
    // Milliseconds still to wait before the next login to the mailbox; 0 when it may start.
    qint64 waitMs(const QString &mailbox, qint64 nowMs) const;

    // The one table of the program's runs (window and triggers share it).
    static LoginDelays &shared();

private:
    struct Entry
    {
        qint64 at;
        qint64 delayMs;
    };
    QHash<QString, Entry> m_entries;
    Store *m_store = nullptr;
};
