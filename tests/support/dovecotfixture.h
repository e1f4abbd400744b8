#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real Dovecot POP3 server (Debian dovecot-pop3d) on 127.0.0.1 for the server tests.
//
// Each fixture owns a private directory (config, passwd-file, maildirs, a throwaway self-signed
// certificate, Dovecot's base_dir, state_dir and log) and two free loopback ports:
//   port()     plain POP3, STLS offered
//   tlsPort()  pop3s, TLS from the first byte
// Both use the same certificate (CN=localhost, SAN DNS:localhost and IP:127.0.0.1). Several
// fixtures may run at once (ctest -j). The destructor stops the server; if the test process dies,
// the kernel stops it too (parent-death signal: so start() a fixture on a thread that outlives it,
// normally the test's main thread).
//
// Dovecot never serves mail as root: when the tests run as root, the whole server runs as the
// unprivileged system user "quellmail-test" (created by scripts/install-deps.sh) and every file
// the fixture writes is handed to that user; otherwise it runs as the current user.
//
// Users and messages may be added before or after start(). Dovecot re-reads the passwd-file
// when it changes, and picks up new maildir files at the next login.
//
// What the server sends back: messages are stored with LF line ends (CR LF in the raw message
// is turned into LF) and Dovecot sends every line with CR LF, dot-stuffed. So for a message
// added as `raw`, "TOP n 0" answers "+OK ..." followed by topReply(raw, 0): the header lines,
// the empty line that ends them, and ".". Sizes in STAT and LIST count CR LF line ends
// (wireSize(raw)). Message numbers follow the order of addMessage() per user.
//
// Server tests fail, never skip, when Dovecot is missing: start() returns false with the reason.
class DovecotFixture
{
public:
    struct Options
    {
        // Extra lines appended to the generated dovecot.conf; they come last, so they override
        // the fixture's settings (e.g. "login_greeting = ..." or "auth_failure_delay = 0", which
        // answers a wrong password at once instead of after Dovecot's 2 seconds).
        QByteArray extraConfig;
        // How long start() waits for the server to greet on its port.
        int startTimeoutMs = 20000;
        // The server program; empty: dovecotBinary().
        QString binary;
        // Token sign-in: with an introspection address (OAuthTestServer::introspectionUrl()),
        // the server also offers XOAUTH2 and OAUTHBEARER, whose bearer tokens it checks there
        // (the token's "username" must be the user); passwords still go through PLAIN and
        // USER/PASS only. Failed logins are answered at once, without Dovecot's growing delay.
        QByteArray oauth2IntrospectionUrl;
    };

    DovecotFixture();
    explicit DovecotFixture(const Options &options);
    ~DovecotFixture();
    DovecotFixture(const DovecotFixture &) = delete;
    DovecotFixture &operator=(const DovecotFixture &) = delete;

    // Generates the certificate and config, starts Dovecot and waits until the plain port
    // greets. On failure returns false and puts the reason (with the log's tail) in *error.
    bool start(QString *error = nullptr);
    // Stops the server (SIGTERM, then SIGKILL after a few seconds). Safe to call twice.
    void stop();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }

    // The server's certificate: PEM file (usable as a CA file), parsed, and the SHA-256 of its
    // DER form (raw 32 bytes, and lower-case hex).
    QString certificatePath() const;
    QSslCertificate certificate() const;
    QByteArray certificateSha256() const;
    QByteArray certificateSha256Hex() const;

    // Adds (or replaces) a user with a plain password; creates the user's maildir. The name and
    // password must not contain ':' or line breaks (passwd-file syntax); returns false then.
    bool addUser(const QString &user, const QString &password);
    // Stores one message in the user's maildir (new/). Returns false on a write error or an
    // unknown user.
    bool addMessage(const QString &user, const QByteArray &rawMessage);
    // The messages still on disk for the user (new/ and cur/), in the order they were added,
    // as stored (LF line ends).
    QList<QByteArray> messages(const QString &user) const;
    QString maildir(const QString &user) const;
    // The user's home folder (owned by the server's user): "rawlog_dir = %h" in extraConfig
    // makes Dovecot keep each session's wire traffic after login there (*.in, *.out).
    QString home(const QString &user) const;

    QString logPath() const;
    // The last lines of Dovecot's log, for failure messages.
    QByteArray logTail(int lines = 30) const;

    // Message helpers for comparing with what the server sends.
    // The message as stored: CR LF turned into LF.
    static QByteArray storedForm(const QByteArray &rawMessage);
    // The header block with CR LF line ends, including the empty line that ends it (an empty
    // line is added when the message has none).
    static QByteArray headerOf(const QByteArray &rawMessage);
    // What follows the "+OK" status line of "TOP n lines" for this message: the header block,
    // up to `lines` body lines, CR LF line ends, dot-stuffed, and the ".\r\n" terminator.
    static QByteArray topReply(const QByteArray &rawMessage, int lines);
    // What follows the status line of "RETR n".
    static QByteArray retrReply(const QByteArray &rawMessage);
    // The size the server reports in STAT and LIST: the stored form with CR LF line ends.
    static qint64 wireSize(const QByteArray &rawMessage);

    static QString dovecotBinary();

private:
    bool prepareDir(QString *error);
    bool writeOwned(const QString &path, const QByteArray &data, QString *error) const;
    bool makeOwnedDir(const QString &path) const;
    bool writePasswd(QString *error);
    bool makeCertificate(QString *error);
    bool writeConfig(QString *error);
    bool waitForGreeting(QString *error);
    void handOver(const QString &path) const;

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QList<QPair<QString, QString>> m_users;
    QString m_runUser;
    QString m_runGroup;
    int m_runUid = -1;
    int m_runGid = -1;
    bool m_dropPrivileges = false;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    int m_messageCounter = 0;
};
