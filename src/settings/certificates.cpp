#include "settings/certificates.h"

#include "settings/store.h"

namespace Certificates {

namespace {

QString valueName(const QString &hostKey)
{
    // The percent sign goes first: done last, it would escape the signs the other two steps add,
    // and "a/b" would end as "a%252Fb" instead of "a%2Fb".
    QString name = hostKey;
    name.replace(QLatin1Char('%'), QLatin1String("%25"));
    name.replace(QLatin1Char('/'), QLatin1String("%2F"));
    name.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    return name;
}

bool isHex(const QString &text)
{
    for (QChar c : text) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
            !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
            return false;
    }
    return true;
}

} // namespace

QByteArray trustedFingerprint(const QString &hostKey)
{
    if (hostKey.isEmpty())
        return {};
    RegistryKey key;
    if (!key.openKey(kCertificatesKey, false))
        return {};
    QString text;
    try {
        text = key.readString(valueName(hostKey)).trimmed();
    } catch (const StoreError &) {
        return {};
    }
    if (text.size() != 64 || !isHex(text))
        return {};
    return QByteArray::fromHex(text.toLatin1());
}

void setTrustedFingerprint(const QString &hostKey, const QByteArray &sha256)
{
    if (hostKey.isEmpty())
        throw StoreError(QStringLiteral("A trusted certificate needs a server."));
    RegistryKey key;
    if (sha256.isEmpty()) {
        // Opened without creating, so removing a pin where none was ever stored leaves the store
        // untouched.
        if (key.openKey(kCertificatesKey, false))
            key.deleteValue(valueName(hostKey));
        return;
    }
    if (sha256.size() != 32)
        throw StoreError(QStringLiteral("A certificate fingerprint is 32 bytes of SHA-256."));
    if (!key.openKey(kCertificatesKey, true))
        throw StoreError(QStringLiteral("The trusted certificates could not be opened."));
    key.writeString(valueName(hostKey), QString::fromLatin1(sha256.toHex()));
}

bool spokeTls(const QString &hostKey)
{
    RegistryKey key;
    if (hostKey.isEmpty() || !key.openKey(kTlsServersKey, false))
        return false;
    try {
        return key.valueExists(valueName(hostKey));
    } catch (const StoreError &) {
        // Unreadable: the safe reading is that it did speak TLS.
        return true;
    }
}

void setSpokeTls(const QString &hostKey)
{
    if (hostKey.isEmpty())
        throw StoreError(QStringLiteral("A TLS server needs a name."));
    RegistryKey key;
    if (!key.openKey(kTlsServersKey, true))
        throw StoreError(QStringLiteral("The list of TLS servers could not be opened."));
    // A server already marked is left as it is, which spares the store a save on each further
    // call.
    if (!key.valueExists(valueName(hostKey)))
        key.writeString(valueName(hostKey), QStringLiteral("1"));
}

void applyStoredTrust(MailAccount *account)
{
    if (!account->hasServer())
        return;
    const QString hostKey = account->server.key();
    if (account->trust.pinnedSha256.isEmpty())
        account->trust.pinnedSha256 = trustedFingerprint(hostKey);
    account->trust.spokeTlsBefore = spokeTls(hostKey);
}

} // namespace Certificates
