#pragma once

#include "server/Ipv4Endpoint.h"

#include <QByteArrayView>

#include <optional>

#include <sys/types.h>

// The kernel's text table of IPv4 TCP sockets, /proc/net/tcp: one socket a
// line, addresses and ports in hex, the owner's uid in decimal.
namespace ProcNetTcp {

struct Entry
{
    Ipv4Endpoint local;
    Ipv4Endpoint remote;
    int state = 0; // the kernel's TCP state number (1 established, 6 time-wait, ...)
    uid_t uid = 0;
};

// One line of the table; nullopt for the heading and for anything malformed.
std::optional<Entry> parseLine(QByteArrayView line);

} // namespace ProcNetTcp
