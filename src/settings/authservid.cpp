#include "authservid.h"

#include "accounts.h"
#include "store.h"

namespace AuthservId {

QString stored(const QString &account)
{
    RegistryKey key;
    if (!Accounts::checkAccountName(account, nullptr) ||
        !key.openKey(Accounts::accountKeyPath(account), false))
        return {};
    return key.readString(kValue);
}

bool store(const QString &account, const QString &id)
{
    RegistryKey key;
    // Never create an account here: only one that exists gets its id.
    if (!Accounts::checkAccountName(account, nullptr) ||
        !key.openKey(Accounts::accountKeyPath(account), false))
        return false;
    if (id.isEmpty())
        key.deleteValue(kValue);
    else
        key.writeString(kValue, id);
    return true;
}

} // namespace AuthservId
