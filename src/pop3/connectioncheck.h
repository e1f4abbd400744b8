#pragma once

#include "pop3/pop3engine.h"
#include "pop3/pop3types.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QHostInfo;
class QTcpSocket;

// "Test connection" and `quellmail-cli check`: one pass over everything between the Host text
// and a mailbox, step by step, each with what was found and, when it failed or is risky, a
// hint in the program's words. Nothing is deleted; the session ends with QUIT.
//
// Steps, in order (a failed step ends the check, except the informational ones):
//   host syntax, name lookup (addresses), TCP connect (time), TLS (protocol, cipher, subject,
//   issuer, expiry, SHA-256, verification), greeting, CAPA, SASL mechanisms, login (when a
//   password or token is given), message count.
// Hints: a plain host on port 995 ("use pop3s://"); a certificate not trusted (its SHA-256 and
// how to trust it); a plain connection without STLS (the password would go in clear); a
// refused login at a known provider (its hint).
//
// A task: start() returns at once, each step goes on when its answer (or its time limit) comes
// from the event loop, and finished(steps) ends it, always from the event loop, never from
// inside start(). stop() ends it at once without a report, closing without QUIT.
class ConnectionCheck : public QObject
{
    Q_OBJECT
public:
    // The mailbox (its Host text parsed here when it was not, or set again by hand) and the
    // secret: a password or a bearer token for the account's saslMechanism (empty: XOAUTH2).
    struct Input : MailAccount
    {
        QByteArray password;    // or
        QByteArray accessToken; // a bearer token (SASL XOAUTH2 / OAUTHBEARER)
        QString loginHint;      // the provider's words for a refused login, if known
        int timeoutMs = 15000;
    };
    struct Step
    {
        QString name;   // "Name lookup", "TCP connect", "TLS", ...
        bool ok = true; // false: the step failed (the check ended there unless it says more)
        QStringList details;
        QString hint;
    };

    explicit ConnectionCheck(QObject *parent = nullptr);
    ~ConnectionCheck() override;

    // Starts the check; a check already under way is stopped first.
    void start(const Input &input);
    // Ends the check under way without finished(): the connection closes without QUIT.
    void stop();
    bool running() const;

    // The steps as text lines for a terminal or a window: "name: detail", "  hint: ...".
    static QString format(const QList<Step> &steps);
    // Whether every step passed.
    static bool passed(const QList<Step> &steps);
    // Whether the check reached the host over TLS after STLS: the caller remembers it
    // (TlsTrust::spokeTlsBefore), as for any other session.
    static bool upgradedWithStls(const QList<Step> &steps);

signals:
    // The steps found, once; a slot may delete the check (deleteLater) or start it again.
    void finished(const QList<ConnectionCheck::Step> &steps);

private:
    // What the check waits for.
    enum class Wait
    {
        Nothing,
        Lookup,
        Connect,
        Greeting,
        Login,
        Count,
        Quit
    };

    Step &add(const QString &name);
    void waitFor(Wait what, int ms);
    void looked(const QHostInfo &info);
    void probeChanged();
    void opened();
    void openFailed(const Pop3Error &error);
    void loginEnded(bool loggedIn, bool failed);
    void counted(bool answered, const Pop3Reply &reply);
    void timedOut();
    void finish();

    Input m_input;
    HostSpec m_spec;
    QString m_pop3sHint;
    QList<Step> m_steps;
    Wait m_wait = Wait::Nothing;
    bool m_running = false;
    quint64 m_run = 0;
    int m_lookupId = -1;
    QHostAddress m_address;
    QElapsedTimer m_clock;
    QTimer m_deadline;
    QTcpSocket *m_probe = nullptr;
    Pop3Engine *m_engine = nullptr;
    Pop3Error m_error;
    Pop3Reply m_refusal;
};
