#pragma once

#include "server/Ipv4Endpoint.h"

#include <optional>

#include <sys/types.h>

// Which user owns the other end of a TCP connection over loopback. Both ends
// live in this machine's kernel, so the peer's own socket can be found by its
// exact address and port pair, and its owner read. IPv4 only: the server
// listens on 127.0.0.1.
namespace PeerOwner {

// A connection by its two ends: the peer, whose owner is wanted, and the
// server's own end that it is connected to.
struct Connection
{
    Ipv4Endpoint peer;
    Ipv4Endpoint server;
};

// The owner's uid, asked of the kernel through NETLINK_SOCK_DIAG, or read
// from /proc/net/tcp where that query gets no answer; nullopt when the socket
// is not found. A socket in time-wait has no owner any more and is not found.
std::optional<uid_t> find(const Connection &connection);

// The two ways on their own.
std::optional<uid_t> fromSockDiag(const Connection &connection);
std::optional<uid_t> fromProcNetTcp(const Connection &connection);

} // namespace PeerOwner
