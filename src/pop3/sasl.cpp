#include "pop3/sasl.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace Sasl {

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
    return (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
}

QByteArray xoauth2Response(const QByteArray &user, const QByteArray &token)
{
    return ("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01").toBase64();
}

QByteArray oauthBearerResponse(const QByteArray &user, const QByteArray &token)
{
    QByteArray name = user;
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
        const int seconds = words.value(1).toInt(&ok);
        // A day at most: a larger number would silence a mailbox for good.
        return ok && seconds > 0 ? qMin(seconds, 86400) : 0;
    }
    return 0;
}

void LoginDelays::loggedIn(const QString &mailbox, qint64 nowMs, int delaySeconds)
{
    if (delaySeconds <= 0)
        m_entries.remove(mailbox);
    else
        m_entries.insert(mailbox, {nowMs, qint64(delaySeconds) * 1000});
}

qint64 LoginDelays::waitMs(const QString &mailbox, qint64 nowMs) const
{
    const auto it = m_entries.constFind(mailbox);
    if (it == m_entries.constEnd())
        return 0;
    const qint64 left = it->at + it->delayMs - nowMs;
    return left > 0 ? left : 0;
}

LoginDelays &LoginDelays::shared()
{
    static LoginDelays table;
    return table;
}
