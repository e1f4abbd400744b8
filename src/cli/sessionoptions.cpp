/*
 * Defines the command-line options that choose a mailbox and its TLS trust, and turns their values
 * and failures into settings, messages and exit codes. A command registers them with
 * addMailboxOptions, lets parse judge the command line, and then lays the TLS options over an
 * account's trust with applyTlsOptions. The option functions keep no state: a caller builds an
 * equal option again to ask the parser for its value. If the connection then fails over the
 * certificate, reportConnectFailure prints the fingerprint in the form applyTlsOptions accepts.
 */
#include "sessionoptions.h"

#include "subcommands.h"

#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QFile>

namespace {

// Shared by tls, which registers the options, and applyTlsOptions, which reads them, so the names
// cannot drift apart.
const QString CaFile = QStringLiteral("ca-file");
const QString TrustFingerprint = QStringLiteral("trust-fingerprint");
const QString RequireTls = QStringLiteral("require-tls");

// "ab:cd:..." or "abcd...", either case: the raw 32 bytes, or empty.
QByteArray parseFingerprint(const QString &text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    // Measured without the colons: 32 pairs joined by 31 colons are 95 characters, of which 64
    // remain.
    if (hex.size() != 64)
        return {};
    // Needed because QByteArray::fromHex skips characters that are not hexadecimal; a typing error
    // would give a shorter value instead of a refusal.
    for (QChar c : hex) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace

namespace CliOptions {

QCommandLineOption host()
{
    return QCommandLineOption(QStringLiteral("host"), {}, QStringLiteral("H"));
}

QCommandLineOption user()
{
    return QCommandLineOption(QStringLiteral("user"), {}, QStringLiteral("U"));
}

QCommandLineOption passwordFile()
{
    return QCommandLineOption(QStringLiteral("password-file"), {}, QStringLiteral("FILE"));
}

QCommandLineOption account()
{
    return QCommandLineOption(QStringLiteral("account"), {}, QStringLiteral("NAME"));
}

QCommandLineOption listFile()
{
    return QCommandLineOption(QStringLiteral("list"), {}, QStringLiteral("FILE"));
}

QCommandLineOption rulesFile()
{
    return QCommandLineOption(QStringLiteral("rules"), {}, QStringLiteral("FILE"));
}

QCommandLineOption authservId()
{
    return QCommandLineOption(QStringLiteral("authserv-id"), {}, QStringLiteral("ID"));
}

QCommandLineOption help()
{
    return QCommandLineOption(QStringList{QStringLiteral("help"), QStringLiteral("h")});
}

QList<QCommandLineOption> tls()
{
    return {QCommandLineOption(CaFile, {}, QStringLiteral("FILE")),
            QCommandLineOption(TrustFingerprint, {}, QStringLiteral("SHA256")),
            QCommandLineOption(RequireTls)};
}

void addMailboxOptions(QCommandLineParser &parser, unsigned extras)
{
    parser.addOptions({host(), user(), passwordFile(), account(), help()});
    parser.addOptions(tls());
    // extras is a set of bits, so a command registers just the additional options it supports; the
    // others are then rejected as unknown.
    if (extras & List)
        parser.addOption(listFile());
    if (extras & Rules)
        parser.addOption(rulesFile());
    if (extras & AuthservId)
        parser.addOption(authservId());
}

// An empty result means the command should go on; a value is the exit code to return at once. Help
// is looked at after parsing succeeds, so --help beside an unknown option still gives the usage
// error.
std::optional<int> parse(QCommandLineParser &parser, const QStringList &args, const char *command,
                         const char *helpText, Arguments arguments, QTextStream &out,
                         QTextStream &err)
{
    if (!parser.parse(QStringList{QStringLiteral("quellmail-cli")} + args))
        return usage(err, command, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        out << helpText;
        return ExitCode::Ok;
    }
    if (arguments == Arguments::None && !parser.positionalArguments().isEmpty())
        return usage(err, command,
                     QStringLiteral("unexpected argument \"") +
                         DisplayText::sanitized(parser.positionalArguments().first(), 100) +
                         QLatin1Char('"'));
    return std::nullopt;
}

// Returns the code it stands for, so that callers can report and leave in one statement.
int usage(QTextStream &err, const char *command, const QString &message)
{
    err << "quellmail-cli " << command << ": " << DisplayText::sanitized(message, 1000) << "\n"
        << "Try \"quellmail-cli " << command << " --help\".\n";
    return ExitCode::Usage;
}

} // namespace CliOptions

// Changes only what an option was given for, so trust already in *trust survives otherwise, and
// --require-tls can switch the requirement on but not off. After a false result *trust may be
// partly changed, so the caller must not connect with it.
bool applyTlsOptions(const QCommandLineParser &parser, TlsTrust *trust, QString *error)
{
    if (parser.isSet(CaFile)) {
        trust->caFile = parser.value(CaFile);
        // Opened just to find out now whether it can be read; the trust keeps the path, not the
        // contents.
        QFile file(trust->caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the CA file ") + trust->caFile;
            return false;
        }
    }
    if (parser.isSet(TrustFingerprint)) {
        const QByteArray pin = parseFingerprint(parser.value(TrustFingerprint));
        if (pin.isEmpty()) {
            *error = QStringLiteral("--trust-fingerprint takes the certificate's SHA-256: 64 "
                                    "hexadecimal digits");
            return false;
        }
        trust->pinnedSha256 = pin;
    }
    if (parser.isSet(RequireTls))
        trust->requireTls = true;
    return true;
}

void reportConnectFailure(QTextStream &err, const Pop3Error &error, const QString &indent)
{
    // With neither a message nor a server text, no line is printed at all.
    if (!error.message.isEmpty() || !error.serverText.isEmpty()) {
        err << indent << DisplayText::sanitized(error.message, 1000);
        if (!error.serverText.isEmpty())
            err << " (server: " << DisplayText::fromBytes(error.serverText, 200) << ')';
        err << '\n';
    }
    // The advice below makes sense only when TLS failed and the server did present a certificate.
    if (error.code != Pop3Error::Code::TlsFailed || error.peerCertificate.isNull())
        return;
    const QByteArray sha = error.peerCertificate.digest(QCryptographicHash::Sha256).toHex();
    QByteArray pairs;
    // Groups the 64 digits into upper-case pairs, "ab12" becoming "AB:12", for comparing by eye.
    // The plain form follows for pasting; parseFingerprint reads both.
    for (int i = 0; i < sha.size(); i += 2)
        pairs += (i > 0 ? ":" : "") + sha.mid(i, 2).toUpper();
    err << indent << "The server's certificate has the SHA-256 fingerprint\n"
        << indent << "  " << pairs << '\n'
        << indent << "If this is your server's certificate, trust it with\n"
        << indent << "  --trust-fingerprint " << sha << '\n'
        << indent << "(or trust it once in the program's window).\n";
}
