/*
 * Tests a mail server stage by stage, recording a Step for each and ending at the first that
 * fails. A stage sets m_wait and the deadline and then starts an asynchronous call; the slot for
 * its answer checks m_wait, completes the step and starts the next stage. A probe socket tests the
 * bare TCP connect, then Pop3Engine makes its own connection for greeting, TLS, login and message
 * count. Success, failure and time-out all leave through finish(), which tears everything down and
 * queues the report.
 */
#include "pop3/connectioncheck.h"

#include "pop3/pop3engine.h"
#include "pop3/sasl.h"
#include "text/displaytext.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QSslCipher>
#include <QTcpSocket>
#include <QTimer>

namespace {

// Both the text shown and the mark upgradedWithStls() looks for, so the two places must share this
// constant.
const QString kUpgraded = QStringLiteral("upgraded with STLS");

using Step = ConnectionCheck::Step;

QString protocolName(QSsl::SslProtocol p)
{
    switch (p) {
    case QSsl::TlsV1_2:
        return QStringLiteral("TLS 1.2");
    case QSsl::TlsV1_3:
        return QStringLiteral("TLS 1.3");
    default:
        return QStringLiteral("TLS (older than 1.2)");
    }
}

// A certificate may hold several values for one field; they are joined, then sanitized and
// limited, as the text comes from the other side.
QString certificateName(const QStringList &parts)
{
    return DisplayText::sanitized(parts.join(QStringLiteral(", ")), 200);
}

QString fingerprint(const QSslCertificate &c)
{
    // Bytes 0a ff come out as "0a:ff". The hint in openFailed() uses the same digest without
    // colons, as an option's argument.
    return QString::fromLatin1(c.digest(QCryptographicHash::Sha256).toHex(':'));
}

} // namespace

ConnectionCheck::ConnectionCheck(QObject *parent) : QObject(parent)
{
    // One timer serves the whole check, because only one stage waits at a time.
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &ConnectionCheck::timedOut);
}

ConnectionCheck::~ConnectionCheck()
{
    stop();
}

bool ConnectionCheck::running() const
{
    return m_running;
}

// A step counts as passed until something clears ok. The reference points into m_steps and holds
// only until the next add(), since appending may move the elements; finish with one step before
// adding another.
Step &ConnectionCheck::add(const QString &name)
{
    m_steps.append(Step{name, true, {}, {}});
    return m_steps.last();
}

// Called before the operation it guards is started, so an answer that comes at once already finds
// the right m_wait. Starting the timer again replaces the earlier deadline.
void ConnectionCheck::waitFor(Wait what, int ms)
{
    m_wait = what;
    m_deadline.start(ms);
}

// May be called at any stage, and twice in a row, since each resource is released only if it is
// there. m_steps stays, so the results outlive the connection.
void ConnectionCheck::stop()
{
    m_wait = Wait::Nothing;
    m_running = false;
    m_deadline.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_probe) {
        // Disconnected first, because abort() changes the socket's state and would call back into
        // probeChanged().
        m_probe->disconnect(this);
        m_probe->abort();
        m_probe->deleteLater();
        m_probe = nullptr;
    }
    if (m_engine) {
        m_engine->disconnect(this);
        m_engine->abort();
        // finish() is often reached from inside one of the engine's own signals, so the engine
        // must outlive this call and is deleted from the event loop.
        m_engine->deleteLater();
        m_engine = nullptr;
    }
}

// Every path ends here: the connection closes (without QUIT where none was answered) and the
// report goes out from the event loop, so a slot may delete the check.
void ConnectionCheck::finish()
{
    const QList<Step> steps = m_steps;
    stop();
    // The queued report carries its own run number and copy of the steps. If start() is called
    // before it is delivered, run 1 finds m_run at 2 and stays silent, so old results never pass
    // for the new check's.
    const quint64 run = m_run;
    QMetaObject::invokeMethod(
        this,
        [this, steps, run] {
            if (run == m_run) // not a check started again since
                emit finished(steps);
        },
        Qt::QueuedConnection);
}

void ConnectionCheck::start(const Input &input)
{
    // A check still under way is dropped without a report.
    stop();
    ++m_run;
    m_running = true;
    m_input = input;
    m_steps.clear();
    m_error = Pop3Error();
    m_refusal = Pop3Reply();

    Step &host = add(QStringLiteral("Host"));
    m_spec = input.server;
    QString why;
    // The host text is parsed unless hasServer() and serverFromHost() both hold; only then does
    // the given server stand as it is. Parsing writes over the copy just made in m_spec.
    if ((!input.hasServer() || !input.serverFromHost()) &&
        !HostSpec::parse(input.host, &m_spec, &why)) {
        host.ok = false;
        host.details << why;
        // Even a host that cannot be parsed is reported from the event loop, so callers never get
        // finished() from inside start().
        finish();
        return;
    }
    const HostSpec &spec = m_spec;
    host.details << QStringLiteral("%1 port %2, %3")
                        .arg(DisplayText::sanitized(spec.host, 200))
                        .arg(spec.port)
                        .arg(spec.security == HostSpec::Security::ImplicitTls
                                 ? QStringLiteral("TLS from the first byte (pop3s)")
                                 : QStringLiteral("plain, STLS when offered"));
    // The hint is prepared here, while the host is at hand, but shown only by openFailed() and
    // timedOut(), and there only for a connection that began plain.
    const bool plainOnTlsPort =
        spec.security == HostSpec::Security::PlainOrStls && spec.port == 995;
    // A plain client on a TLS port waits for a greeting while the server waits for TLS.
    m_pop3sHint =
        plainOnTlsPort
            ? QStringLiteral("Port 995 is POP3 over TLS: use pop3s://%1").arg(spec.host)
            : QStringLiteral("No greeting came: if this port speaks TLS from the first byte "
                             "(pop3s, port 995 as a rule), use pop3s://%1:%2")
                  .arg(spec.host)
                  .arg(spec.port);

    add(QStringLiteral("Name lookup"));
    m_clock.start();
    waitFor(Wait::Lookup, input.timeoutMs);
    m_lookupId = QHostInfo::lookupHost(spec.host, this, &ConnectionCheck::looked);
}

void ConnectionCheck::looked(const QHostInfo &info)
{
    // An answer that arrives after the stage was left is dropped.
    if (m_wait != Wait::Lookup)
        return;
    m_lookupId = -1;
    m_deadline.stop();
    Step &lookup = m_steps.last();
    // A lookup without an error but also without an address fails too; the code below relies on a
    // first address.
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        lookup.ok = false;
        lookup.details << DisplayText::sanitized(info.errorString());
        lookup.hint = QStringLiteral("Check the host name's spelling.");
        finish();
        return;
    }
    for (const QHostAddress &a : info.addresses())
        lookup.details << a.toString();
    lookup.details << QStringLiteral("%1 ms").arg(m_clock.elapsed());

    add(QStringLiteral("TCP connect"));
    // All addresses are listed in the report, but only the first is probed. The engine later gets
    // m_spec, not this address.
    m_address = info.addresses().first();
    m_probe = new QTcpSocket(this);
    connect(m_probe, &QAbstractSocket::stateChanged, this, &ConnectionCheck::probeChanged);
    m_clock.restart();
    waitFor(Wait::Connect, m_input.timeoutMs);
    m_probe->connectToHost(m_address, m_spec.port);
}

void ConnectionCheck::probeChanged()
{
    if (m_wait != Wait::Connect || !m_probe)
        return;
    const QAbstractSocket::SocketState state = m_probe->state();
    // The states in between, such as connecting, say nothing yet. The slot is attached before
    // connectToHost(), so an unconnected state seen here means the attempt ended in failure.
    if (state != QAbstractSocket::ConnectedState && state != QAbstractSocket::UnconnectedState)
        return;
    m_deadline.stop();
    Step &tcp = m_steps.last();
    if (state != QAbstractSocket::ConnectedState) {
        tcp.ok = false;
        tcp.details << QStringLiteral("%1 port %2: %3")
                           .arg(m_address.toString())
                           .arg(m_spec.port)
                           .arg(DisplayText::sanitized(m_probe->errorString()));
        tcp.hint = QStringLiteral("Nothing accepts connections there: check the port (110 "
                                  "for POP3, 995 for pop3s://) and any firewall.");
        finish();
        return;
    }
    tcp.details << QStringLiteral("%1 port %2 in %3 ms")
                       .arg(m_address.toString())
                       .arg(m_spec.port)
                       .arg(m_clock.elapsed());
    // Not deleted here: this runs inside the probe's own signal.
    m_probe->disconnect(this);
    m_probe->abort();
    m_probe->deleteLater();
    m_probe = nullptr;

    // The probe has shown that the port accepts connections, so a failure from here on concerns
    // what is spoken there and not the route to it.
    m_engine = new Pop3Engine(this);
    m_engine->setTrust(m_input.trust);
    m_engine->setTimeout(m_input.timeoutMs);
    // Each handler below asks for its own stage first: the engine may signal at a moment when the
    // check waits for something else, and that must not complete the wrong step.
    connect(m_engine, &Pop3Engine::ready, this, [this] {
        if (m_wait == Wait::Greeting)
            opened();
    });
    connect(m_engine, &Pop3Engine::errorOccurred, this, [this](const Pop3Error &e) {
        // Kept before the stage is looked at, because loginEnded() takes the message from m_error.
        // While waiting for the end of QUIT an error changes nothing; the closing or the deadline
        // ends the check.
        m_error = e;
        if (m_wait == Wait::Greeting)
            openFailed(e);
        else if (m_wait == Wait::Login)
            loginEnded(false, true);
        else if (m_wait == Wait::Count)
            counted(false, Pop3Reply());
    });
    connect(m_engine, &Pop3Engine::loggedIn, this, [this] {
        if (m_wait == Wait::Login)
            loginEnded(true, false);
    });
    // A refusal is the server's own reply and goes to m_refusal; a failure is the engine's error
    // and goes to m_error. The second argument of loginEnded() says which of the two to report.
    connect(m_engine, &Pop3Engine::loginFailed, this, [this](const Pop3Reply &r) {
        if (m_wait != Wait::Login)
            return;
        m_refusal = r;
        loginEnded(false, false);
    });
    connect(m_engine, &Pop3Engine::replyReceived, this, [this](const Pop3Reply &r) {
        if (m_wait == Wait::Count)
            counted(true, r);
    });
    connect(m_engine, &Pop3Engine::closed, this, [this] {
        if (m_wait == Wait::Quit)
            finish();
    });
    // Opening takes several exchanges, so this deadline is four times the engine's own: with 10000
    // ms the engine gives up on a silent server first and names the cause, and 40000 ms is the
    // backstop.
    waitFor(Wait::Greeting, m_input.timeoutMs * 4);
    m_engine->open(m_spec);
}

void ConnectionCheck::openFailed(const Pop3Error &error)
{
    m_deadline.stop();
    m_wait = Wait::Nothing;
    const bool plain = m_spec.security == HostSpec::Security::PlainOrStls;
    // A TLS failure gets a step named TLS and no Greeting step; every other failure to open is put
    // down to the greeting.
    if (error.code == Pop3Error::Code::TlsFailed) {
        Step &tls = add(QStringLiteral("TLS"));
        tls.ok = false;
        tls.details << DisplayText::sanitized(error.message);
        for (const QSslError &e : error.sslErrors)
            tls.details << DisplayText::sanitized(e.errorString());
        // With a certificate at hand its data are shown, so that the user can compare them with
        // the server's before pinning the fingerprint.
        if (!error.peerCertificate.isNull()) {
            const QSslCertificate &c = error.peerCertificate;
            tls.details << QStringLiteral("subject: ") +
                               certificateName(c.subjectInfo(QSslCertificate::CommonName));
            tls.details << QStringLiteral("issuer: ") +
                               certificateName(c.issuerInfo(QSslCertificate::CommonName));
            tls.details << QStringLiteral("expires: ") +
                               c.expiryDate().toUTC().toString(Qt::ISODate);
            tls.details << QStringLiteral("SHA-256: ") + fingerprint(c);
            tls.hint = QStringLiteral("If this is your server's own certificate, trust "
                                      "exactly this one: --trust-fingerprint %1 (or answer "
                                      "Yes in the window).")
                           .arg(QString::fromLatin1(c.digest(QCryptographicHash::Sha256).toHex()));
        } else if (plain) {
            // No certificate came: STLS was refused, or is gone where it was offered before.
            tls.hint = QStringLiteral("The password was not sent. Use pop3s:// if the server "
                                      "has it (usually port 995); if this host offered TLS "
                                      "before, something on the way may be taking it out.");
        }
        finish();
        return;
    }
    Step &greeting = add(QStringLiteral("Greeting"));
    greeting.ok = false;
    greeting.details << DisplayText::sanitized(error.message);
    if (!error.serverText.isEmpty())
        greeting.details << DisplayText::fromBytes(error.serverText);
    // These are the ways a TLS port can look to a plain client: silence, a closed connection or
    // bytes that are no greeting. Other errors have another cause, and the hint would mislead.
    if (plain && (error.code == Pop3Error::Code::Timeout ||
                  error.code == Pop3Error::Code::ConnectionClosed ||
                  error.code == Pop3Error::Code::ProtocolError))
        greeting.hint = m_pop3sHint;
    finish();
}

// The engine has already been through greeting, TLS and CAPA by now, so the steps up to the login
// only report what it holds and send nothing. TLS is listed before the greeting even when STLS
// came after it.
void ConnectionCheck::opened()
{
    m_deadline.stop();
    m_wait = Wait::Nothing;
    Pop3Engine &engine = *m_engine;
    const HostSpec &spec = m_spec;
    if (engine.isEncrypted()) {
        Step &tls = add(QStringLiteral("TLS"));
        const QSslCertificate c = engine.peerCertificate();
        tls.details << protocolName(engine.sessionProtocol()) + QStringLiteral(", ") +
                           engine.sessionCipher().name();
        if (!c.isNull()) {
            tls.details << QStringLiteral("subject: ") +
                               certificateName(c.subjectInfo(QSslCertificate::CommonName));
            tls.details << QStringLiteral("issuer: ") +
                               certificateName(c.issuerInfo(QSslCertificate::Organization) +
                                               c.issuerInfo(QSslCertificate::CommonName));
            tls.details << QStringLiteral("expires: ") +
                               c.expiryDate().toUTC().toString(Qt::ISODate);
            tls.details << QStringLiteral("SHA-256: ") + fingerprint(c);
        }
        // Follows the trust settings, not the certificate: with a pin set the report names the
        // pin, otherwise the ordinary verification.
        tls.details << (m_input.trust.pinnedSha256.isEmpty()
                            ? QStringLiteral(
                                  "verified: the certificate is trusted and names the host")
                            : QStringLiteral("verified: the pinned certificate"));
        // Has to be the first detail, since upgradedWithStls() looks at no other. A detail put in
        // front of it later would make that answer false.
        if (spec.security == HostSpec::Security::PlainOrStls)
            tls.details.prepend(kUpgraded);
    }
    Step &greeting = add(QStringLiteral("Greeting"));
    greeting.details << DisplayText::fromBytes(engine.greeting(), 300);

    Step &capa = add(QStringLiteral("CAPA"));
    const QList<QByteArray> lines = engine.capabilityLines();
    // A refused CAPA leaves the step passed: the command is optional in POP3, and USER/PASS can
    // still serve.
    if (!engine.capaAnswered())
        capa.details << QStringLiteral("refused (the server names no capabilities)");
    for (const QByteArray &l : lines)
        capa.details << DisplayText::fromBytes(l, 200);
    if (!engine.isEncrypted()) {
        // Allowed, as a clean allows it (no TLS offered, none before, none required): a
        // warning, not a failure.
        capa.details << QStringLiteral("warning: no TLS on this connection");
        capa.hint = QStringLiteral("No TLS: the server offers no STLS here, so the password "
                                   "would go in clear. Use pop3s:// if the server has it.");
    }
    Step &sasl = add(QStringLiteral("SASL mechanisms"));
    const QList<QByteArray> mechanisms = Sasl::offeredMechanisms(lines);
    sasl.details << (mechanisms.isEmpty() ? QStringLiteral("none (USER/PASS only)")
                                          : DisplayText::fromBytes(mechanisms.join(' '), 200));
    // Mentioned only when all three hold: the connection is plain, the greeting carries a
    // timestamp and PLAIN is not among the mechanisms.
    if (!engine.isEncrypted() && !Sasl::apopTimestamp(engine.greeting()).isEmpty() &&
        !mechanisms.contains("PLAIN"))
        sasl.details << QStringLiteral("APOP (the greeting carries a timestamp): the login sends "
                                       "a digest, not the password");
    const int delay = LoginDelays::fromCapabilities(lines);
    if (delay > 0)
        sasl.details << QStringLiteral("LOGIN-DELAY %1 s between logins").arg(delay);

    // A login needs a user and either a password or a token. Without them the check ends here, and
    // the result rests on the steps so far.
    if (m_input.user.isEmpty() || (m_input.password.isEmpty() && m_input.accessToken.isEmpty())) {
        finish();
        return;
    }
    add(QStringLiteral("Login"));
    // Set before the call: a login the engine refuses at once (no TLS) answers from inside it.
    waitFor(Wait::Login, m_input.timeoutMs * 4);
    // The token wins when both are given, with XOAUTH2 unless a mechanism is named. Nothing may
    // follow these calls: a login refused at once has already run finish(), and m_engine is null
    // by then.
    if (!m_input.accessToken.isEmpty())
        engine.loginWithToken(m_input.user.toUtf8(),
                              m_input.saslMechanism.isEmpty() ? QByteArray("XOAUTH2")
                                                              : m_input.saslMechanism,
                              m_input.accessToken);
    else
        engine.login(m_input.user.toUtf8(), m_input.password);
}

void ConnectionCheck::loginEnded(bool loggedIn, bool failed)
{
    m_deadline.stop();
    m_wait = Wait::Nothing;
    // Still the Login step, as no step is added while the login is pending.
    Step &login = m_steps.last();
    if (!loggedIn) {
        login.ok = false;
        login.details << (failed ? DisplayText::sanitized(m_error.message)
                                 : QStringLiteral("refused"));
        // Empty when the server said nothing, as with a failure that arose on this side; the line
        // is then left out.
        const QByteArray server = failed ? m_error.serverText : m_refusal.text;
        if (!server.isEmpty())
            login.details << DisplayText::fromBytes(server);
        // The caller's hint is the default. A TLS failure replaces it, because the user name and
        // password had no part in it.
        login.hint = m_input.loginHint;
        if (failed && m_error.code == Pop3Error::Code::TlsFailed)
            login.hint = QStringLiteral("The password was not sent: this connection has no TLS. "
                                        "Use pop3s:// if the server has it.");
        finish();
        return;
    }
    login.details << QStringLiteral("logged in as %1 (%2)")
                         .arg(DisplayText::sanitized(m_input.user, 200),
                              QString::fromLatin1(m_engine->loginMechanism()));

    add(QStringLiteral("Messages"));
    waitFor(Wait::Count, m_input.timeoutMs * 4);
    // STAT answers with one line holding the number of messages and their total size, enough to
    // show that the mailbox can be opened.
    m_engine->enqueue("STAT", Pop3Engine::Shape::SingleLine);
}

void ConnectionCheck::counted(bool answered, const Pop3Reply &reply)
{
    m_deadline.stop();
    m_wait = Wait::Nothing;
    Step &count = m_steps.last();
    // An engine error or a time-out comes with answered false and an empty reply, a server's
    // refusal with answered true and its text, which is added to the report.
    if (!answered || !reply.ok) {
        count.ok = false;
        count.details << QStringLiteral("STAT refused");
        if (answered)
            count.details << DisplayText::fromBytes(reply.text);
        finish();
        return;
    }
    // A text of "2 320" gives "2 message(s), 320 octets". value() returns an empty word where one
    // is missing, so a short reply leaves a gap in the line and does not fail the step.
    const QList<QByteArray> words = reply.text.split(' ');
    count.details << QStringLiteral("%1 message(s), %2 octets")
                         .arg(DisplayText::fromBytes(words.value(0), 20),
                              DisplayText::fromBytes(words.value(1), 20));
    // All steps are complete; this wait only lets the session end in order before finish() closes
    // the connection.
    waitFor(Wait::Quit, m_input.timeoutMs);
    m_engine->quit();
}

// A step's answer did not come within its time (the engine's own time-out comes first as a rule).
void ConnectionCheck::timedOut()
{
    // Taken out first, so that the deadline is dealt with once and later signals find no stage
    // waiting.
    const Wait was = m_wait;
    m_wait = Wait::Nothing;
    switch (was) {
    case Wait::Lookup: {
        Step &lookup = m_steps.last();
        lookup.ok = false;
        lookup.details << QStringLiteral("no answer in time");
        lookup.hint = QStringLiteral("Check the host name's spelling.");
        break;
    }
    case Wait::Connect: {
        Step &tcp = m_steps.last();
        tcp.ok = false;
        tcp.details << QStringLiteral("%1 port %2: %3")
                           .arg(m_address.toString())
                           .arg(m_spec.port)
                           .arg(QStringLiteral("no answer in time"));
        tcp.hint = QStringLiteral("Nothing accepts connections there: check the port (110 "
                                  "for POP3, 995 for pop3s://) and any firewall.");
        break;
    }
    case Wait::Greeting: {
        // Unlike the other stages this one has no step yet: opened() and openFailed() add theirs
        // only when the outcome is known. Taking the last step here would mark the TCP connect as
        // failed.
        Step &greeting = add(QStringLiteral("Greeting"));
        greeting.ok = false;
        greeting.details << QStringLiteral("no greeting in time");
        if (m_spec.security == HostSpec::Security::PlainOrStls)
            greeting.hint = m_pop3sHint;
        break;
    }
    case Wait::Login:
        m_wait = Wait::Login;
        loginEnded(false, false);
        // loginEnded() has called finish() itself, as counted() does below; going on to the end of
        // this method would queue a second report.
        return;
    case Wait::Count:
        m_wait = Wait::Count;
        counted(false, Pop3Reply());
        return;
    // A missing answer to QUIT marks no step as failed, since everything the check asks about has
    // been answered.
    case Wait::Quit:
        break;
    case Wait::Nothing:
        return;
    }
    finish();
}

// The first detail stands on the step's own line and the others are indented below it, then the
// hint: "Login: FAILED: refused", then the server's text, then "  hint: ...". A step without
// details still gets its line.
QString ConnectionCheck::format(const QList<Step> &steps)
{
    QString out;
    for (const Step &s : steps) {
        out += s.name + (s.ok ? QStringLiteral(": ") : QStringLiteral(": FAILED: "));
        out += s.details.value(0) + QLatin1Char('\n');
        for (int i = 1; i < s.details.size(); ++i)
            out += QStringLiteral("    ") + s.details.at(i) + QLatin1Char('\n');
        if (!s.hint.isEmpty())
            out += QStringLiteral("  hint: ") + s.hint + QLatin1Char('\n');
    }
    return out;
}

// True only for a TLS step that passed and began with the STLS mark. TLS from the first byte lacks
// the mark, a failed TLS step has ok cleared, and a plain connection has no such step; all three
// give false.
bool ConnectionCheck::upgradedWithStls(const QList<Step> &steps)
{
    for (const Step &s : steps) {
        if (s.name == QLatin1String("TLS"))
            return s.ok && s.details.value(0) == kUpgraded;
    }
    return false;
}

// Warnings do not count: a connection without TLS passes, as its CAPA step stays ok. An empty list
// passes too, so ask only about the steps of a finished check.
bool ConnectionCheck::passed(const QList<Step> &steps)
{
    for (const Step &s : steps) {
        if (!s.ok)
            return false;
    }
    return true;
}
