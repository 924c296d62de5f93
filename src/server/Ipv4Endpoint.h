#pragma once

#include <QtGlobal>

// One end of an IPv4 TCP connection; address and port in host byte order.
struct Ipv4Endpoint
{
    quint32 address = 0;
    quint16 port = 0;

    bool operator==(const Ipv4Endpoint &other) const
    {
        return address == other.address && port == other.port;
    }
};
