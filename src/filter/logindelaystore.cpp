/*
 * Stores a login delay per mailbox as one settings value of the form "at delay", so it outlasts
 * the process. install() hands the single store object to LoginDelays::shared(), which has to
 * happen before delays are looked up for stored ones to be found. Storage errors are swallowed
 * both ways: a failed read counts as no delay, a failed write is dropped.
 */
#include "filter/logindelaystore.h"

#include "pop3/sasl.h"
#include "settings/options.h"
#include "settings/store.h"

#include <QCryptographicHash>

namespace {

const QString kDelaysKey = Options::kProgramKey + QStringLiteral("\\Login Delays");

// The value's name: a hash of the mailbox, so that no user name is written here.
QString valueName(const QString &mailboxKey)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(mailboxKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

class SettingsStore : public LoginDelays::Store
{
public:
    bool read(const QString &key, qint64 *atMs, qint64 *delayMs) override
    {
        try {
            RegistryKey k;
            if (!k.openKey(kDelaysKey, false))
                return false;
            // "at delay", both in milliseconds.
            const QStringList words = k.readString(valueName(key)).split(QLatin1Char(' '));
            // "5000 900" gives 5000 and 900. A missing word reads as empty and fails to parse; the
            // outputs may have been changed even when false is returned, so callers use them only
            // on true.
            bool okAt = false;
            bool okDelay = false;
            *atMs = words.value(0).toLongLong(&okAt);
            *delayMs = words.value(1).toLongLong(&okDelay);
            return words.size() == 2 && okAt && okDelay && *delayMs > 0;
        } catch (const StoreError &) {
            return false;
        }
    }
    void write(const QString &key, qint64 atMs, qint64 delayMs) override
    {
        try {
            RegistryKey k;
            // A delay of zero or less removes the entry, matching read(), which accepts only
            // positive delays.
            if (delayMs <= 0) {
                if (k.openKey(kDelaysKey, false))
                    k.deleteValue(valueName(key));
                return;
            }
            if (k.openKey(kDelaysKey, true))
                k.writeString(valueName(key),
                              QString::number(atMs) + QLatin1Char(' ') + QString::number(delayMs));
        } catch (const StoreError &) {
            // Not kept: this process still holds it.
        }
    }
};

} // namespace

namespace LoginDelayStore {

LoginDelays::Store *settingsStore()
{
    // Made on the first call and kept until the program ends, so the pointer handed out stays
    // valid.
    static SettingsStore store;
    return &store;
}

void install()
{
    LoginDelays::shared().setStore(settingsStore());
}

} // namespace LoginDelayStore
