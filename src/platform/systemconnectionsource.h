#pragma once

#include "connectionnotifier.h"

#include <QStringList>

// The machine's own connections, read from its network interfaces.
//
// A connection is a network interface that is not loopback, and it is connected while it is
// up, has carrier (running) and holds an address a mail server can be reached through: any
// IPv4 address, or an IPv6 address that is neither link-local nor loopback. Host bridges whose
// ports are all virtual (the bridges of containers and virtual machines, such as docker0 or
// virbr0) are not connections; a bridge that carries a physical port is (see the .cpp).
class SystemConnectionSource : public ConnectionSource
{
public:
    bool read(QList<ConnectionState> &out) override;

    // Whether the interface `name` is a bridge none of whose ports leads to hardware.
    // `sysClassNet` is the folder of the interfaces' sysfs entries; tests give their own.
    static bool isHostOnlyBridge(const QString &name,
                                 const QString &sysClassNet = QStringLiteral("/sys/class/net"));
};

// The system source of this platform.
std::unique_ptr<ConnectionSource> createSystemConnectionSource();
