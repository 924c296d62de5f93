#include "server/PeerOwner.h"

#include "server/ProcNetTcp.h"

#include <QFile>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace PeerOwner {
namespace {

// Whether sock_diag has answered in this process. Reading /proc/net/tcp walks
// the kernel's whole connection table, milliseconds on a large machine, so it
// is read only while sock_diag may be missing: a socket that a working
// sock_diag does not find is gone (a peer that connected and reset), and
// must not make every such connection stall the main thread.
bool sockDiagAnswers = false;

} // namespace

std::optional<uid_t> find(const Connection &connection)
{
    if (const std::optional<uid_t> owner = fromSockDiag(connection)) {
        sockDiagAnswers = true;
        return owner;
    }
    // Not found, or no answer at all: the server's own end of the same
    // connection, which exists while it is being accepted, tells which.
    if (sockDiagAnswers || fromSockDiag({ connection.server, connection.peer })) {
        sockDiagAnswers = true;
        return std::nullopt;
    }
    return fromProcNetTcp(connection);
}

std::optional<uid_t> fromSockDiag(const Connection &connection)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks the one socket up by its exact pair.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    // The peer's socket, as that socket sees itself: its source is the peer.
    request.body.id.idiag_sport = htons(connection.peer.port);
    request.body.id.idiag_dport = htons(connection.server.port);
    request.body.id.idiag_src[0] = htonl(connection.peer.address);
    request.body.id.idiag_dst[0] = htonl(connection.server.address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel),
            sizeof kernel)
        == ssize_t(sizeof request)) {
        // The kernel answers while handling the request, so the reply (or an
        // error message) is already queued: never wait on the main thread.
        alignas(nlmsghdr) char reply[8192];
        const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        if (n > 0 && NLMSG_OK(header, size_t(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            if (message->idiag_state != TCP_TIME_WAIT)
                owner = uid_t(message->idiag_uid);
        }
    }
    ::close(fd);
    return owner;
}

std::optional<uid_t> fromProcNetTcp(const Connection &connection)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Files under /proc report no size: read to the end, then walk the lines.
    const QByteArray text = table.readAll();
    for (const QByteArray &line : text.split('\n')) {
        const std::optional<ProcNetTcp::Entry> entry = ProcNetTcp::parseLine(line);
        if (entry && entry->local == connection.peer && entry->remote == connection.server
            && entry->state != TCP_TIME_WAIT)
            return entry->uid;
    }
    return std::nullopt;
}

} // namespace PeerOwner
