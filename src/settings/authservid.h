#pragma once

#include <QString>

// The authserv-id of an account's provider: the name its receiving servers put first in the
// Authentication-Results fields they stamp (RFC 8601 2.5). Only fields naming it count for the
// rules, so a field the sender forged cannot. Kept as the value "Authserv-Id" under the
// account's key; learned from the first such field a clean sees when none is stored, and
// changeable by the user.
namespace AuthservId {

inline const QString kValue = QStringLiteral("Authserv-Id");

// Empty when the account stores none (or there is no such account).
QString stored(const QString &account);
// Stores the id; an empty id removes the value. False when the account does not exist. Throws
// StoreError when the store cannot be written.
bool store(const QString &account, const QString &id);

} // namespace AuthservId
