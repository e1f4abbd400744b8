#include "pop3/connectioncheck.h"

#include "pop3/pop3engine.h"
#include "pop3/sasl.h"
#include "text/displaytext.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>
#include <QSslCipher>
#include <QTcpSocket>
#include <QTimer>

namespace {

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

QString certificateName(const QStringList &parts)
{
    return DisplayText::sanitized(parts.join(QStringLiteral(", ")), 200);
}

QString fingerprint(const QSslCertificate &c)
{
    return QString::fromLatin1(c.digest(QCryptographicHash::Sha256).toHex(':'));
}

// Waits in a nested loop (the way the POP3 client waits) until done() or the time limit.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

} // namespace

QList<Step> ConnectionCheck::run(const Input &input)
{
    QList<Step> steps;
    const auto add = [&steps](const QString &name) -> Step & {
        steps.append(Step{name, true, {}, {}});
        return steps.last();
    };

    Step &host = add(QStringLiteral("Host"));
    HostSpec spec;
    QString why;
    if (!HostSpec::parse(input.host, &spec, &why)) {
        host.ok = false;
        host.details << why;
        return steps;
    }
    host.details << QStringLiteral("%1 port %2, %3")
                        .arg(DisplayText::sanitized(spec.host, 200))
                        .arg(spec.port)
                        .arg(spec.security == HostSpec::Security::ImplicitTls
                                 ? QStringLiteral("TLS from the first byte (pop3s)")
                                 : QStringLiteral("plain, STLS when offered"));
    const bool plainOnTlsPort =
        spec.security == HostSpec::Security::PlainOrStls && spec.port == 995;
    // A plain client on a TLS port waits for a greeting while the server waits for TLS.
    const QString pop3sHint =
        plainOnTlsPort
            ? QStringLiteral("Port 995 is POP3 over TLS: use pop3s://%1").arg(spec.host)
            : QStringLiteral("No greeting came: if this port speaks TLS from the first byte "
                             "(pop3s, port 995 as a rule), use pop3s://%1:%2")
                  .arg(spec.host)
                  .arg(spec.port);
    const bool plain = spec.security == HostSpec::Security::PlainOrStls;

    Step &lookup = add(QStringLiteral("Name lookup"));
    QElapsedTimer clock;
    clock.start();
    QHostInfo info;
    bool looked = false;
    QHostInfo::lookupHost(spec.host, [&](const QHostInfo &i) {
        info = i;
        looked = true;
    });
    waitUntil([&] { return looked; }, input.timeoutMs);
    if (!looked || info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        lookup.ok = false;
        lookup.details << (looked ? DisplayText::sanitized(info.errorString())
                                  : QStringLiteral("no answer in time"));
        lookup.hint = QStringLiteral("Check the host name's spelling.");
        return steps;
    }
    for (const QHostAddress &a : info.addresses())
        lookup.details << a.toString();
    lookup.details << QStringLiteral("%1 ms").arg(clock.elapsed());

    Step &tcp = add(QStringLiteral("TCP connect"));
    {
        QTcpSocket probe;
        clock.restart();
        probe.connectToHost(info.addresses().first(), spec.port);
        const bool connected = waitUntil(
            [&] {
                return probe.state() == QAbstractSocket::ConnectedState ||
                       probe.state() == QAbstractSocket::UnconnectedState;
            },
            input.timeoutMs);
        if (!connected || probe.state() != QAbstractSocket::ConnectedState) {
            tcp.ok = false;
            tcp.details << QStringLiteral("%1 port %2: %3")
                               .arg(info.addresses().first().toString())
                               .arg(spec.port)
                               .arg(connected ? DisplayText::sanitized(probe.errorString())
                                              : QStringLiteral("no answer in time"));
            tcp.hint = QStringLiteral("Nothing accepts connections there: check the port (110 "
                                      "for POP3, 995 for pop3s://) and any firewall.");
            return steps;
        }
        tcp.details << QStringLiteral("%1 port %2 in %3 ms")
                           .arg(info.addresses().first().toString())
                           .arg(spec.port)
                           .arg(clock.elapsed());
        probe.abort();
    }

    Pop3Engine engine;
    engine.setTrust(input.trust);
    engine.setTimeout(input.timeoutMs);
    bool ready = false, failed = false, loggedIn = false, refused = false;
    Pop3Error error;
    Pop3Reply refusal;
    QObject::connect(&engine, &Pop3Engine::ready, [&] { ready = true; });
    QObject::connect(&engine, &Pop3Engine::errorOccurred, [&](const Pop3Error &e) {
        failed = true;
        error = e;
    });
    QObject::connect(&engine, &Pop3Engine::loggedIn, [&] { loggedIn = true; });
    QObject::connect(&engine, &Pop3Engine::loginFailed, [&](const Pop3Reply &r) {
        refused = true;
        refusal = r;
    });
    engine.open(spec);
    waitUntil([&] { return ready || failed; }, input.timeoutMs * 4);

    const auto tlsStep = [&](Step &tls) {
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
        tls.details << (input.trust.pinnedSha256.isEmpty()
                            ? QStringLiteral(
                                  "verified: the certificate is trusted and names the host")
                            : QStringLiteral("verified: the pinned certificate"));
    };

    if (failed && !ready) {
        if (error.code == Pop3Error::Code::TlsFailed) {
            Step &tls = add(QStringLiteral("TLS"));
            tls.ok = false;
            tls.details << DisplayText::sanitized(error.message);
            for (const QSslError &e : error.sslErrors)
                tls.details << DisplayText::sanitized(e.errorString());
            if (!error.peerCertificate.isNull()) {
                const QSslCertificate &c = error.peerCertificate;
                tls.details << QStringLiteral("subject: ") +
                                   certificateName(c.subjectInfo(QSslCertificate::CommonName));
                tls.details << QStringLiteral("issuer: ") +
                                   certificateName(c.issuerInfo(QSslCertificate::CommonName));
                tls.details << QStringLiteral("expires: ") +
                                   c.expiryDate().toUTC().toString(Qt::ISODate);
                tls.details << QStringLiteral("SHA-256: ") + fingerprint(c);
                tls.hint =
                    QStringLiteral("If this is your server's own certificate, trust "
                                   "exactly this one: --trust-fingerprint %1 (or answer "
                                   "Yes in the window).")
                        .arg(QString::fromLatin1(c.digest(QCryptographicHash::Sha256).toHex()));
            } else if (spec.security == HostSpec::Security::PlainOrStls) {
                // No certificate came: STLS was refused, or is gone where it was offered before.
                tls.hint = QStringLiteral("The password was not sent. Use pop3s:// if the server "
                                          "has it (usually port 995); if this host offered TLS "
                                          "before, something on the way may be taking it out.");
            }
            return steps;
        }
        Step &greeting = add(QStringLiteral("Greeting"));
        greeting.ok = false;
        greeting.details << DisplayText::sanitized(error.message);
        if (!error.serverText.isEmpty())
            greeting.details << DisplayText::fromBytes(error.serverText);
        if (plain && (error.code == Pop3Error::Code::Timeout ||
                      error.code == Pop3Error::Code::ConnectionClosed ||
                      error.code == Pop3Error::Code::ProtocolError))
            greeting.hint = pop3sHint;
        return steps;
    }
    if (!ready) {
        Step &greeting = add(QStringLiteral("Greeting"));
        greeting.ok = false;
        greeting.details << QStringLiteral("no greeting in time");
        if (plain)
            greeting.hint = pop3sHint;
        return steps;
    }

    if (engine.isEncrypted()) {
        Step &tls = add(QStringLiteral("TLS"));
        tlsStep(tls);
        if (spec.security == HostSpec::Security::PlainOrStls)
            tls.details.prepend(kUpgraded);
    }
    Step &greeting = add(QStringLiteral("Greeting"));
    greeting.details << DisplayText::fromBytes(engine.greeting(), 300);

    Step &capa = add(QStringLiteral("CAPA"));
    const QList<QByteArray> lines = engine.capabilityLines();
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
    if (!engine.isEncrypted() && !Sasl::apopTimestamp(engine.greeting()).isEmpty() &&
        !mechanisms.contains("PLAIN"))
        sasl.details << QStringLiteral("APOP (the greeting carries a timestamp): the login sends "
                                       "a digest, not the password");
    const int delay = LoginDelays::fromCapabilities(lines);
    if (delay > 0)
        sasl.details << QStringLiteral("LOGIN-DELAY %1 s between logins").arg(delay);

    if (input.user.isEmpty() || (input.password.isEmpty() && input.accessToken.isEmpty())) {
        engine.abort();
        return steps;
    }
    Step &login = add(QStringLiteral("Login"));
    if (!input.accessToken.isEmpty())
        engine.loginWithToken(input.user.toUtf8(),
                              input.mechanism.isEmpty() ? QByteArray("XOAUTH2") : input.mechanism,
                              input.accessToken);
    else
        engine.login(input.user.toUtf8(), input.password);
    waitUntil([&] { return loggedIn || refused || failed; }, input.timeoutMs * 4);
    if (!loggedIn) {
        login.ok = false;
        login.details << (failed ? DisplayText::sanitized(error.message)
                                 : QStringLiteral("refused"));
        const QByteArray server = failed ? error.serverText : refusal.text;
        if (!server.isEmpty())
            login.details << DisplayText::fromBytes(server);
        login.hint = input.loginHint;
        if (failed && error.code == Pop3Error::Code::TlsFailed)
            login.hint = QStringLiteral("The password was not sent: this connection has no TLS. "
                                        "Use pop3s:// if the server has it.");
        engine.abort();
        return steps;
    }
    login.details << QStringLiteral("logged in as %1 (%2)")
                         .arg(DisplayText::sanitized(input.user, 200),
                              QString::fromLatin1(engine.loginMechanism()));

    Step &count = add(QStringLiteral("Messages"));
    bool stat = false;
    Pop3Reply statReply;
    QObject::connect(&engine, &Pop3Engine::replyReceived, [&](const Pop3Reply &r) {
        stat = true;
        statReply = r;
    });
    engine.enqueue("STAT", Pop3Engine::Shape::SingleLine);
    waitUntil([&] { return stat || failed; }, input.timeoutMs * 4);
    if (!stat || !statReply.ok) {
        count.ok = false;
        count.details << QStringLiteral("STAT refused");
        if (stat)
            count.details << DisplayText::fromBytes(statReply.text);
        engine.abort();
        return steps;
    }
    const QList<QByteArray> words = statReply.text.split(' ');
    count.details << QStringLiteral("%1 message(s), %2 octets")
                         .arg(DisplayText::fromBytes(words.value(0), 20),
                              DisplayText::fromBytes(words.value(1), 20));
    bool closed = false;
    QObject::connect(&engine, &Pop3Engine::closed, [&] { closed = true; });
    engine.quit();
    waitUntil([&] { return closed; }, input.timeoutMs);
    return steps;
}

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

bool ConnectionCheck::upgradedWithStls(const QList<Step> &steps)
{
    for (const Step &s : steps) {
        if (s.name == QLatin1String("TLS"))
            return s.ok && s.details.value(0) == kUpgraded;
    }
    return false;
}

bool ConnectionCheck::passed(const QList<Step> &steps)
{
    for (const Step &s : steps) {
        if (!s.ok)
            return false;
    }
    return true;
}
