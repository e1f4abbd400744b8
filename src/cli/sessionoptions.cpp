/*
 * Turns the TLS options of a command line into a TlsTrust and prints the lines shown after a
 * failed connection. tlsOptions declares the options and applyTlsOptions reads them back under the
 * same name constants, stopping at the first bad value. The fingerprint that reportConnectFailure
 * prints for an unverified certificate can be pasted back, in either form, as the value that
 * parseFingerprint accepts.
 */
#include "sessionoptions.h"

#include "text/displaytext.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QFile>

namespace {

const QString CaFile = QStringLiteral("ca-file");
const QString TrustFingerprint = QStringLiteral("trust-fingerprint");
const QString RequireTls = QStringLiteral("require-tls");

// "ab:cd:..." or "abcd...", either case: the raw 32 bytes, or empty.
QByteArray parseFingerprint(const QString &text)
{
    QString hex = text.trimmed();
    hex.remove(QLatin1Char(':'));
    if (hex.size() != 64)
        return {};
    // QByteArray::fromHex skips characters that are not hex digits, so a mistyped digit would
    // yield a shorter pin instead of an error; each one is checked first.
    for (QChar c : hex) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace

QList<QCommandLineOption> tlsOptions()
{
    return {QCommandLineOption(CaFile, {}, QStringLiteral("FILE")),
            QCommandLineOption(TrustFingerprint, {}, QStringLiteral("SHA256")),
            QCommandLineOption(RequireTls)};
}

bool applyTlsOptions(const QCommandLineParser &parser, TlsTrust *trust, QString *error)
{
    if (parser.isSet(CaFile)) {
        trust->caFile = parser.value(CaFile);
        // Opened just to prove that it can be read, so a wrong path is reported before any
        // connection; the destructor closes it.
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
        // Overwrites a pin already in *trust, while applyStoredPin fills in a pin just when there
        // is none.
        trust->pinnedSha256 = pin;
    }
    if (parser.isSet(RequireTls))
        trust->requireTls = true;
    return true;
}

void reportConnectFailure(QTextStream &err, const Pop3Error &error, const QString &indent)
{
    if (!error.message.isEmpty() || !error.serverText.isEmpty()) {
        err << indent << DisplayText::sanitized(error.message, 1000);
        if (!error.serverText.isEmpty())
            err << " (server: " << DisplayText::fromBytes(error.serverText, 200) << ')';
        err << '\n';
    }
    if (error.code != Pop3Error::Code::TlsFailed || error.peerCertificate.isNull())
        return;
    const QByteArray sha = error.peerCertificate.digest(QCryptographicHash::Sha256).toHex();
    QByteArray pairs;
    // Two hex digits at a time, with a colon before each pair but the first: "ab12" becomes
    // "AB:12".
    for (int i = 0; i < sha.size(); i += 2)
        pairs += (i > 0 ? ":" : "") + sha.mid(i, 2).toUpper();
    err << indent << "The server's certificate has the SHA-256 fingerprint\n"
        << indent << "  " << pairs << '\n'
        << indent << "If this is your server's certificate, trust it with\n"
        << indent << "  --trust-fingerprint " << sha << '\n'
        << indent << "(or trust it once in the program's window).\n";
}
