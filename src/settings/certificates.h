#pragma once

#include "account/mailaccount.h"

#include <QByteArray>
#include <QString>

// Server certificates the user chose to trust although they did not verify: under
// "\Software\Quell Mail\Certificates" one text value per server, named by its HostSpec key
// ("host:port"; "%", "/" and "\" in it are written as %25, %2F and %5C), holding the SHA-256 of
// the certificate (DER) as 64 lower-case hexadecimal digits. Uninstall removes them with the
// rest of "\Software\Quell Mail".
namespace Certificates {

inline const QString kCertificatesKey = QStringLiteral("\\Software\\Quell Mail\\Certificates");

// The pinned fingerprint, raw 32 bytes; empty when none is stored or the stored text is not a
// SHA-256 in hexadecimal (a damaged value trusts nothing).
QByteArray trustedFingerprint(const QString &hostKey);
// Stores the pin (raw 32 bytes), replacing an older one; an empty one removes it. Throws
// StoreError when the value is not 32 bytes or cannot be saved.
void setTrustedFingerprint(const QString &hostKey, const QByteArray &sha256);

// Servers that spoke TLS after STLS, beside the certificates: under "\Software\Quell Mail\TLS
// Servers" one value per HostSpec key (named as above) with the data "1". A later plain session
// to such a server that is not offered STLS is refused (someone may have removed it).
inline const QString kTlsServersKey = QStringLiteral("\\Software\\Quell Mail\\TLS Servers");
bool spokeTls(const QString &hostKey);
// Throws StoreError when it cannot be saved.
void setSpokeTls(const QString &hostKey);

// What the store holds for the account's server: the pin the user chose to trust (unless the
// account brings one of its own) and whether the server spoke TLS before. Nothing for an account
// whose Host text did not parse.
void applyStoredTrust(MailAccount *account);

} // namespace Certificates
