/*
 * Builds the byte strings a POP3 client sends to log in, reads the server lines that steer the
 * login, and works out how long a mailbox must wait for its next one. The Sasl functions hold no
 * state, and those that parse server text return empty when it does not fit. LoginDelays keeps the
 * state: loggedIn records a login under mailboxKey, and waitMs looks it up under the same key,
 * first in memory, then in the optional store.
 */
#include "pop3/sasl.h"

#include "pop3/pop3types.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace Sasl {

// The first "SASL" line decides, and a bare one gives an empty list, the same as no line.
QList<QByteArray> offeredMechanisms(const QList<QByteArray> &capaLines)
{
    for (const QByteArray &line : capaLines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.value(0).toUpper() != "SASL")
            continue;
        QList<QByteArray> out;
        for (int i = 1; i < words.size(); ++i) {
            if (!words.at(i).isEmpty())
                out.append(words.at(i).toUpper());
        }
        return out;
    }
    return {};
}

QByteArray plainResponse(const QByteArray &user, const QByteArray &password)
{
    // QByteArray(1, '\0') is needed because a "\0" literal would be taken as an empty C string and
    // add nothing.
    return (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
}

QByteArray xoauth2Response(const QByteArray &user, const QByteArray &token)
{
    // "\x01" stands apart from "auth" because a hex escape would swallow the "a" as another digit.
    return ("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01").toBase64();
}

QByteArray oauthBearerResponse(const QByteArray &user, const QByteArray &token)
{
    QByteArray name = user;
    // "=" goes first, or the "=" of a fresh "=2C" would be escaped again: "a,b" would end as
    // "a=3D2Cb".
    name.replace("=", "=3D");
    name.replace(",", "=2C");
    return ("n,a=" + name + ",\x01" + "auth=Bearer " + token + "\x01\x01").toBase64();
}

QByteArray errorStatus(const QByteArray &base64Challenge)
{
    const QByteArray json = QByteArray::fromBase64(base64Challenge.trimmed());
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    const QJsonValue status = o.value(QStringLiteral("status"));
    if (status.isString())
        return status.toString().toLatin1().left(64);
    if (status.isDouble())
        return QByteArray::number(status.toInt());
    return {};
}

QByteArray apopTimestamp(const QByteArray &greeting)
{
    // "<" local-part "@" domain ">", printable and without blanks; the first such one.
    const qsizetype open = greeting.indexOf('<');
    if (open < 0)
        return {};
    const qsizetype close = greeting.indexOf('>', open);
    if (close < 0)
        return {};
    const QByteArray stamp = greeting.mid(open, close - open + 1);
    const qsizetype at = stamp.indexOf('@');
    // In "<a@b>" the "@" is at 2 of size 5 and passes; "<@b>" (at 1) and "<a@>" (2 >= 4 - 2) lack
    // a side.
    if (at <= 1 || at >= stamp.size() - 2 || stamp.size() > 256)
        return {};
    for (char c : stamp) {
        if (c <= ' ' || c >= 0x7f)
            return {};
    }
    return stamp;
}

QByteArray apopDigest(const QByteArray &timestamp, const QByteArray &password)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(timestamp);
    md5.addData(password);
    return md5.result().toHex();
}

} // namespace Sasl

int LoginDelays::fromCapabilities(const QList<QByteArray> &capaLines)
{
    for (const QByteArray &line : capaLines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.value(0).toUpper() != "LOGIN-DELAY")
            continue;
        bool ok = false;
        // "900 USER" gives 900, 200000 is cut to 86400, and a missing or unreadable number gives
        // 0.
        const int seconds = words.value(1).toInt(&ok);
        // A day at most: a larger number would silence a mailbox for good.
        return ok && seconds > 0 ? qMin(seconds, 86400) : 0;
    }
    return 0;
}

void LoginDelays::setStore(Store *store)
{
    m_store = store;
}

QString LoginDelays::mailboxKey(const QString &mailbox)
{
    const qsizetype nl = mailbox.indexOf(QLatin1Char('\n'));
    const QString host = nl < 0 ? mailbox : mailbox.left(nl);
    const QString user = nl < 0 ? QString() : mailbox.mid(nl + 1);
    HostSpec spec;
    QString why;
    const QString name = HostSpec::parse(host, &spec, &why) ? spec.host : host.trimmed();
    return name.toLower() + QLatin1Char('\n') + user;
}

void LoginDelays::loggedIn(const QString &mailbox, qint64 nowMs, int delaySeconds)
{
    const QString key = mailboxKey(mailbox);
    if (delaySeconds <= 0)
        m_entries.remove(key);
    else
        m_entries.insert(key, {nowMs, qint64(delaySeconds) * 1000});
    // Written even when m_entries had nothing to remove, since the store may hold a delay from an
    // earlier run.
    if (m_store)
        m_store->write(key, nowMs, delaySeconds <= 0 ? 0 : qint64(delaySeconds) * 1000);
}

qint64 LoginDelays::waitMs(const QString &mailbox, qint64 nowMs) const
{
    const QString key = mailboxKey(mailbox);
    Entry e{0, 0};
    const auto it = m_entries.constFind(key);
    if (it != m_entries.constEnd())
        e = *it;
    else if (!m_store || !m_store->read(key, &e.at, &e.delayMs))
        return 0;
    // A clock set back must not hold a mailbox for longer than its delay.
    const qint64 left = qMin(e.at + e.delayMs - nowMs, e.delayMs);
    // With a login at 1000000 and a delay of 60000, 1020000 leaves 40000; a clock back at 400000
    // leaves 60000, not 660000.
    return left > 0 ? left : 0;
}

LoginDelays &LoginDelays::shared()
{
    static LoginDelays table;
    return table;
}
