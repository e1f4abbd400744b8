/*
 * Brings a client from account data to a logged-in session, optionally counted, and tells the user
 * interface how it went. The steps run in a fixed order: settings, connect, at most one
 * certificate question with a second connect, login, count. A failed connect or login ends the run
 * with its own outcome, while exceptions from the client pass through to the caller. m_trust
 * starts as the account's trust and changes only when a certificate is accepted.
 */
#include "sessionopening.h"

#include "pop3/pop3client.h"

#include <QCryptographicHash>

SessionOpening::SessionOpening(Pop3Client &client, SessionUi &ui) : m_client(client), m_ui(ui) {}

SessionOpening::Outcome SessionOpening::open(const CleanAccount &account, const Steps &steps)
{
    // Cleared first, so an opening that fails does not leave the count of an earlier one.
    m_newCount = 0;
    m_trust = account.trust;
    m_client.Host = account.host;
    m_client.UserId = account.user;
    m_client.Passwd = account.password;
    m_client.AccessToken = account.accessToken;
    m_client.SaslMechanism = account.saslMechanism;
    m_client.setTrust(m_trust);

    if (steps.statusTexts) {
        const QString wait = QStringLiteral("Wait a moment, please...");
        m_ui.setStatus(wait);
        m_ui.setTooltip(wait);
    }

    m_client.Connect();
    // The second connect is not followed by another question: if it fails too, the check below
    // reports that failure.
    if (m_client.Failed && retryWithTrustedCertificate(account.host))
        m_client.Connect();
    if (m_client.Failed) {
        QString text =
            QStringLiteral("Connect failed. Maybe the server is down or not responding.");
        // A TLS failure is no outage: say what happened (the password was not sent).
        if (m_client.lastError().code == Pop3Error::Code::TlsFailed)
            text += QLatin1Char('\n') + m_client.lastError().message;
        m_ui.connectFailed(text, m_client.lastError());
        notConnected(steps);
        return Outcome::ConnectFailed;
    }
    // This stands before Login so that no credentials go over the plain connection. The user
    // interface is not told; the caller learns of it from the outcome alone.
    if (steps.refuseWithoutTls && m_trust.requireTls && !m_client.encrypted()) {
        m_client.Abort();
        return Outcome::NoTls;
    }
    // Told before login, so it is reported even when the login is then refused.
    HostSpec spec;
    if (m_client.encrypted() && HostSpec::parse(account.host, &spec, nullptr) &&
        spec.security == HostSpec::Security::PlainOrStls)
        m_ui.tlsSpoken(spec.key());

    if (!m_client.Login()) {
        m_ui.loginRefused(QStringLiteral("Unauthorized access..."), m_client.lastError());
        notConnected(steps);
        return Outcome::LoginRefused;
    }
    if (steps.beforeCount)
        steps.beforeCount();
    if (steps.count) {
        try {
            m_newCount = m_client.CountNewMessages();
        } catch (...) {
            // The callback runs on this path too, since the login itself succeeded; the bare throw
            // then passes on the original exception.
            if (steps.loggedIn)
                steps.loggedIn();
            throw;
        }
    }
    if (steps.loggedIn)
        steps.loggedIn();
    if (!steps.count)
        return Outcome::LoggedIn;
    if (steps.statusTexts) {
        // With 3 new messages among 10 this reads "You have 3 new msg(s) of 10".
        const QString counted = QStringLiteral("You have ") + QString::number(m_newCount) +
                                QStringLiteral(" new msg(s) of ") +
                                QString::number(m_client.MsgCount);
        m_ui.setStatus(counted);
        m_ui.setTooltip(counted);
    }
    return Outcome::LoggedIn;
}

bool SessionOpening::retryWithTrustedCertificate(const QString &host)
{
    const Pop3Error error = m_client.lastError();
    // Other failures cannot be cured by trusting a certificate, and without a peer certificate
    // there is nothing to show or pin.
    if (error.code != Pop3Error::Code::TlsFailed || error.peerCertificate.isNull())
        return false;
    HostSpec spec;
    QString syntaxError;
    if (!HostSpec::parse(host, &spec, &syntaxError))
        return false;
    if (!m_ui.trustCertificate(spec.key(), error))
        return false;
    // The pin is the digest of the very certificate the user was asked about. The client must get
    // the changed trust before open connects again, or the second attempt would run under the old
    // one.
    m_trust.pinnedSha256 = error.peerCertificate.digest(QCryptographicHash::Sha256);
    m_client.setTrust(m_trust);
    return true;
}

void SessionOpening::notConnected(const Steps &steps)
{
    if (!steps.statusTexts)
        return;
    // This runs after the failure was reported, so it also wipes a status text set during that
    // report.
    if (steps.clearStatusOnFailure)
        m_ui.setStatus(QString());
    m_ui.setTooltip(QStringLiteral("Quell Mail (Not connected)"));
}
