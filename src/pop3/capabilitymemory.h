#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What a server's CAPA said (RFC 2449) in the last session that logged in, per host, port and
// security, so the next session to it logs in without asking first: the login, the CAPA after
// login (whose answer refreshes this) and the count then share the first round trip after the
// greeting (after TLS, for a host that took STLS).
struct KnownCapabilities
{
    bool stls = false;             // the session reached TLS by STLS
    QList<QByteArray> beforeLogin; // the CAPA lines the login went by (after TLS)
    QList<QByteArray> afterLogin;  // the CAPA after login

    bool isEmpty() const { return beforeLogin.isEmpty(); }
    bool operator==(const KnownCapabilities &o) const
    {
        return stls == o.stls && beforeLogin == o.beforeLogin && afterLogin == o.afterLogin;
    }
    bool operator!=(const KnownCapabilities &o) const { return !(*this == o); }
};

// The memory of every host's capabilities: one file in the data folder, owner-only, written
// whole (a crash leaves the old memory or the new one). Off until a front end gives it a path,
// so a session without it asks every time. A file that cannot be read is no memory: the next
// session asks as on first contact. Lines the server sent go in only as printable ASCII, each
// at most 256 characters, at most 64 of each kind.
class CapabilityMemory
{
public:
    static CapabilityMemory &shared();
    // $XDG_DATA_HOME/Quellmail/capabilities (the generic data location elsewhere).
    static QString defaultPath();

    void setPath(const QString &path); // empty: off
    QString path() const { return m_path; }
    bool enabled() const { return !m_path.isEmpty(); }

    // key: HostSpec's key with "pop3s://" in front for TLS from the first byte.
    KnownCapabilities find(const QString &key) const;
    // Replaces what is known of the host; nothing is written when it is what the file holds.
    void remember(const QString &key, const KnownCapabilities &caps);
    // The memory was wrong (or the session that used it failed before it was confirmed): the
    // next session to the host asks as on first contact.
    void forget(const QString &key);

private:
    using Table = QList<QPair<QString, KnownCapabilities>>;
    Table read() const;
    void write(const Table &table);

    QString m_path;
};
