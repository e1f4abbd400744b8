#include "systemconnectionsource.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>

// Which interfaces count. The program asks "did the user just get onto a network a mail server
// can be reached through?", the question a dial-up link answered by coming up.
//  - Loopback never leaves the machine: not a connection.
//  - PPP, tun/tap VPNs and WireGuard count. PPP is the dial-up link itself, and a VPN coming up
//    can be the only way to a company's mail server; they carry their own addresses.
//  - Plain Ethernet, Wi-Fi, VLANs, bonds, macvlan and veth count when they hold an address:
//    inside a container or namespace a veth is the only way out. Bridge ports and bond members
//    hold no address themselves, so the address rule leaves them out without naming them.
//  - Bridges count only when a port leads to hardware (br0 over eth0 is the machine's uplink).
//    A bridge whose ports are all virtual is the host side of containers or virtual machines
//    (docker0, br-*, virbr0, lxcbr0): it comes up when a container starts, with an address and
//    carrier, although nothing new reaches the outside. Telling them apart by their ports, not
//    their names, keeps working for any container tool.
//  - An IPv6 link-local address alone reaches no mail server: it appears on every interface
//    the moment it comes up, before any real configuration.

namespace {

bool usableAddress(const QHostAddress &a)
{
    if (a.isNull() || a.isLoopback())
        return false;
    if (a.protocol() == QAbstractSocket::IPv6Protocol && a.isLinkLocal())
        return false;
    return true;
}

bool reachesHardware(const QString &sysClassNet, const QString &name, int depth)
{
    if (depth > 8)
        return false;
    const QString dir = sysClassNet + QLatin1Char('/') + name;
    if (QFileInfo::exists(dir + QStringLiteral("/device")))
        return true;
    // A VLAN or bond in between: follow the devices it is stacked on.
    const QStringList lowers =
        QDir(dir).entryList({QStringLiteral("lower_*")}, QDir::AllEntries | QDir::System);
    for (const QString &lower : lowers) {
        if (reachesHardware(sysClassNet, lower.mid(6), depth + 1))
            return true;
    }
    return false;
}

} // namespace

bool SystemConnectionSource::isHostOnlyBridge(const QString &name, const QString &sysClassNet)
{
    const QString dir = sysClassNet + QLatin1Char('/') + name;
    if (!QFileInfo(dir + QStringLiteral("/bridge")).isDir())
        return false;
    const QStringList ports =
        QDir(dir + QStringLiteral("/brif"))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &port : ports) {
        if (reachesHardware(sysClassNet, port, 0))
            return false;
    }
    return true;
}

bool SystemConnectionSource::read(QList<ConnectionState> &out)
{
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    // Every system has at least its loopback interface, so an empty list means the system
    // could not be asked, not that every connection is gone.
    if (all.isEmpty())
        return false;

    out.clear();
    for (const QNetworkInterface &iface : all) {
        const QNetworkInterface::InterfaceFlags flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) ||
            iface.type() == QNetworkInterface::Loopback)
            continue;
        const QString name = iface.name();
        if (isHostOnlyBridge(name))
            continue;
        bool hasAddress = false;
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &e : entries) {
            if (usableAddress(e.ip())) {
                hasAddress = true;
                break;
            }
        }
        ConnectionState c;
        c.name = name;
        c.connected = flags.testFlag(QNetworkInterface::IsUp) &&
                      flags.testFlag(QNetworkInterface::IsRunning) && hasAddress;
        out.append(c);
    }
    return true;
}

std::unique_ptr<ConnectionSource> createSystemConnectionSource()
{
    return std::make_unique<SystemConnectionSource>();
}
