/*
 * Takes a POP3 session from connect to login and, if asked, to the count of new messages, as a
 * chain of callbacks. open() stores the steps and the caller's two callbacks, then connected(),
 * loggedIn() and counted() carry the work on until it ends in m_done with an outcome or m_failed
 * with an exception. When the login is pipelined the count is sent before the login is answered,
 * so m_loginAnswered and m_counted decide which callback finishes. m_attempt silences callbacks
 * that arrive after a failure was told.
 */
#include "sessionopening.h"

#include "pop3/pop3session.h"

#include "pop3/sasl.h"

#include <QCryptographicHash>
#include <QDateTime>

namespace {

// The RFC 2449 response code an "-ERR" text opens with ("[SYS/TEMP] ..."), upper case; empty
// without one.
QByteArray responseCode(const QByteArray &serverText)
{
    // "[sys/temp] busy" has its closing bracket at index 9, so the 8 characters after the opening
    // one give "SYS/TEMP". "[]", a missing bracket or one at index 40 or later gives an empty
    // code.
    const QByteArray text = serverText.trimmed();
    if (!text.startsWith('['))
        return {};
    const qsizetype end = text.indexOf(']');
    return end > 1 && end < 40 ? text.mid(1, end - 1).toUpper() : QByteArray();
}

} // namespace

SessionOpening::SessionOpening(Pop3Session &client, SessionUi &ui) : m_client(client), m_ui(ui) {}

void SessionOpening::open(const CleanAccount &account, const Steps &steps,
                          std::function<void(Outcome)> done, Pop3Session::Failure failed)
{
    m_newCount = 0;
    m_account = account;
    m_steps = steps;
    m_done = std::move(done);
    m_failed = std::move(failed);
    // A copy of its own, so a certificate accepted later can be pinned without touching the
    // caller's account.
    m_trust = account.trust;
    m_client.setAccount(account);
    m_client.setPassword(account.password);
    m_client.setAccessToken(account.accessToken);

    if (steps.statusTexts) {
        const QString wait = QStringLiteral("Wait a moment, please...");
        m_ui.setStatus(wait);
        m_ui.setTooltip(wait);
    }

    m_client.open(
        [this] {
            // The second open() continues straight into connected(), so the certificate question
            // comes at most once per opening.
            if (m_client.failed() && retryWithTrustedCertificate())
                m_client.open([this] { connected(); }, m_failed);
            else
                connected();
        },
        m_failed);
}

void SessionOpening::connected()
{
    if (m_client.failed()) {
        QString text =
            QStringLiteral("Connect failed. Maybe the server is down or not responding.");
        // A TLS failure is no outage: say what happened (the password was not sent).
        if (m_client.lastError().code == Pop3Error::Code::TlsFailed)
            text += QLatin1Char('\n') + m_client.lastError().message;
        m_ui.connectFailed(text, m_client.lastError());
        notConnected(m_steps);
        m_done(Outcome::ConnectFailed);
        return;
    }
    if (m_steps.refuseWithoutTls && m_trust.requireTls && !m_client.encrypted()) {
        m_client.abort();
        m_done(Outcome::NoTls);
        return;
    }
    const HostSpec &server = m_client.account().server;
    // Reported just for the setting under which a session may also run without TLS; there it
    // matters later that this server has spoken it.
    if (m_client.encrypted() && server.security == HostSpec::Security::PlainOrStls)
        m_ui.tlsSpoken(server.key());
    // A token whose SASL line is longer than servers take: said before anything is sent.
    if (!m_account.accessToken.isEmpty()) {
        // Built only to measure its length; login() works from the token given to the client in
        // open(). A mechanism other than OAUTHBEARER, in whatever case, is measured as XOAUTH2.
        const QByteArray response =
            m_account.saslMechanism.toUpper() == "OAUTHBEARER"
                ? Sasl::oauthBearerResponse(m_account.user.toUtf8(), m_account.accessToken)
                : Sasl::xoauth2Response(m_account.user.toUtf8(), m_account.accessToken);
        if (response.size() > Sasl::kMaxResponseLength) {
            m_client.abort();
            m_ui.connectFailed(
                QStringLiteral("The sign-in token is too long for this server: its SASL line "
                               "would be %1 characters, and servers such as Dovecot take at "
                               "most %2. Nothing was sent.")
                    .arg(response.size())
                    .arg(Sasl::kMaxResponseLength),
                Pop3Error());
            notConnected(m_steps);
            m_done(Outcome::ConnectFailed);
            return;
        }
    }
    // Cleared before login(), because the callbacks below read these flags.
    m_early = false;
    m_loginAnswered = false;
    m_counted = false;
    // Both callbacks keep this number. If attempt 1 fails, m_attempt becomes 2, and an answer
    // still carrying 1 is dropped, so the caller is not told twice.
    const int attempt = ++m_attempt;
    m_client.login(
        [this, attempt](bool accepted) {
            if (attempt == m_attempt)
                loggedIn(accepted);
        },
        [this, attempt](const std::exception_ptr &e) {
            if (attempt != m_attempt)
                return;
            ++m_attempt; // the count behind the login says nothing more
            m_failed(e);
        },
        m_steps.count);
    // A known host that pipelines: the count goes out behind the login, one round trip.
    if (attempt == m_attempt && m_steps.count && m_client.loginPipelined()) {
        // Set before count() so that loggedIn() knows the count is already out and does not send
        // another. A login that failed within the call has moved m_attempt on, and this branch is
        // skipped.
        m_early = true;
        count();
    }
}

QString SessionOpening::notNowText(const QByteArray &code)
{
    if (code != "LOGIN-DELAY")
        return QStringLiteral("The server cannot log in now (a temporary failure): try again "
                              "later.");
    const QString mailbox = m_account.host + QLatin1Char('\n') + m_account.user;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Rounded up to whole seconds so the user is not told to come back too early: 1500 ms gives 2
    // s, 1 ms gives 1 s, and 0 stays 0.
    qint64 seconds = (LoginDelays::shared().waitMs(mailbox, now) + 999) / 1000;
    if (seconds <= 0 && m_client.loginDelaySeconds() > 0) {
        // The delay the server announced: the next run waits for it too.
        seconds = m_client.loginDelaySeconds();
        LoginDelays::shared().loggedIn(mailbox, now, int(seconds));
    }
    return seconds > 0 ? QStringLiteral("Too soon for this server: wait %1 s.").arg(seconds)
                       : QStringLiteral("Too soon for this server: wait before the next login.");
}

void SessionOpening::loggedIn(bool accepted)
{
    // Set first, so that a count arriving after this point finishes the opening itself.
    m_loginAnswered = true;
    if (!accepted) {
        ++m_attempt; // the count sent behind the login fails with it: no second word
        // Copied before abort(), so what the front end is told does not depend on what the client
        // keeps after closing.
        const Pop3Error cause = m_client.lastError();
        const QByteArray code = responseCode(cause.serverText);
        // These codes speak of the moment and not of the password, so the outcome is
        // ConnectFailed; other refusals, with or without a code, end as LoginRefused.
        if (code == "LOGIN-DELAY" || code == "SYS/TEMP" || code == "IN-USE") {
            m_client.abort();
            m_ui.loginNotNow(notNowText(code), cause);
            notConnected(m_steps);
            m_done(Outcome::ConnectFailed);
            return;
        }
        m_ui.loginRefused(QStringLiteral("Unauthorized access..."), cause);
        notConnected(m_steps);
        m_done(Outcome::LoginRefused);
        return;
    }
    // With the count already sent there is nothing to send here: either it has arrived and the
    // opening finishes now, or its own callback will finish it.
    if (m_early) {
        if (m_counted)
            counted();
        return;
    }
    // Without a count the beforeCount step still runs, and an exception from it ends the opening
    // through m_failed instead of m_done.
    if (!m_steps.count) {
        if (const std::exception_ptr failure = runBeforeCount()) {
            m_failed(failure);
            return;
        }
        if (m_steps.loggedIn)
            m_steps.loggedIn();
        m_done(Outcome::LoggedIn);
        return;
    }
    count();
}

// Carries an exception from the caller's step as a value, so it reaches m_failed rather than
// unwinding through the session's callback.
std::exception_ptr SessionOpening::runBeforeCount()
{
    try {
        if (m_steps.beforeCount)
            m_steps.beforeCount();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void SessionOpening::count()
{
    const int attempt = m_attempt;
    // On the pipelined path this step can run before the login's answer is in. If it throws,
    // m_attempt moves on, so that answer cannot report a second result.
    if (const std::exception_ptr failure = runBeforeCount()) {
        ++m_attempt;
        m_failed(failure);
        return;
    }
    m_client.countNewMessages(
        [this, attempt](int count) {
            if (attempt != m_attempt)
                return;
            m_newCount = count;
            m_counted = true;
            // Behind a login whose answer is still due, the count waits for it.
            if (m_loginAnswered)
                counted();
        },
        [this, attempt](const std::exception_ptr &e) {
            if (attempt != m_attempt)
                return;
            // Moved on before anything is told, so a login answer still due is ignored.
            ++m_attempt;
            if (m_steps.loggedIn)
                m_steps.loggedIn();
            // True means the failure was already told and m_done called, so m_failed must not
            // follow.
            if (capabilitiesChanged(e))
                return;
            m_failed(e);
        });
}

bool SessionOpening::capabilitiesChanged(const std::exception_ptr &e)
{
    try {
        // Rethrowing is the way to look inside an exception_ptr. Anything but a Pop3Error with the
        // code CapabilitiesChanged returns false and is left to the caller.
        std::rethrow_exception(e);
    } catch (const Pop3Error &error) {
        if (error.code != Pop3Error::Code::CapabilitiesChanged)
            return false;
    } catch (...) {
        return false;
    }
    // Ended before anything was done, the memory forgotten: said as a failed connection, and
    // the next attempt asks as on first contact.
    m_ui.connectFailed(QStringLiteral("Connect failed. Maybe the server is down or not "
                                      "responding.") +
                           QLatin1Char('\n') + m_client.lastError().message,
                       m_client.lastError());
    notConnected(m_steps);
    m_done(Outcome::ConnectFailed);
    return true;
}

// Reached once both the login and the count have succeeded, in whichever order their answers came.
void SessionOpening::counted()
{
    if (m_steps.loggedIn)
        m_steps.loggedIn();
    if (m_steps.statusTexts) {
        const QString text = QStringLiteral("You have ") + QString::number(m_newCount) +
                             QStringLiteral(" new msg(s) of ") +
                             QString::number(m_client.messageCount());
        m_ui.setStatus(text);
        m_ui.setTooltip(text);
    }
    // Last, so that newCount(), the status texts and the loggedIn step are settled when the caller
    // carries on from here.
    m_done(Outcome::LoggedIn);
}

bool SessionOpening::retryWithTrustedCertificate()
{
    const Pop3Error error = m_client.lastError();
    // Without a certificate in the error there is nothing to show the user or to pin, so the first
    // failure stands.
    if (error.code != Pop3Error::Code::TlsFailed || error.peerCertificate.isNull())
        return false;
    const HostSpec &server = m_client.account().server;
    if (!m_client.account().hasServer())
        return false;
    if (!m_ui.trustCertificate(server.key(), error))
        return false;
    // The pin is the digest of the very certificate the user was asked about. The client must have
    // it before open() connects again, and trust() hands it on afterwards.
    m_trust.pinnedSha256 = error.peerCertificate.digest(QCryptographicHash::Sha256);
    m_client.setTrust(m_trust);
    return true;
}

// Called after the front end was told of the failure, so clearing the status line here also wipes
// a text it put there; with clearStatusOnFailure off that text stays.
void SessionOpening::notConnected(const Steps &steps)
{
    if (!steps.statusTexts)
        return;
    if (steps.clearStatusOnFailure)
        m_ui.setStatus(QString());
    m_ui.setTooltip(QStringLiteral("Quell Mail (Not connected)"));
}
