#include "server/Server.h"

#include "server/Client.h"
#include "server/Frame.h"
#include "server/Handshake.h"
#include "server/Messages.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// accept(2) also fails for reasons of the connection it was taking (gone,
// refused by a filter, a network error), which leave the listener as it
// was. Qt passes on its errno only coarsely, with EPROTO and EINVAL alike,
// so the socket itself says whether it still listens.
bool stillListening(qintptr fd)
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening;
}

} // namespace

Server::Server(Ports ports, QObject *parent)
    : QObject(parent)
    , ports_(std::move(ports))
{ }

Server::~Server()
{
    // Refusals still waiting are deleted with the server, unheard.
    for (QTcpSocket *socket : refusing_)
        socket->disconnect(this);
}

void Server::startListening(int index)
{
    if (index >= int(ports_.size())) {
        failed_ = true;
        if (onChange)
            onChange();
        return;
    }
    auto listener = std::make_unique<QTcpServer>();
    // Loopback only; Qt's default would be every interface.
    if (!listener->listen(QHostAddress::LocalHost, ports_[index])) {
        startListening(index + 1);
        return;
    }
    QTcpServer *raw = listener.get();
    connect(raw, &QTcpServer::newConnection, this, [this, raw] {
        while (QTcpSocket *socket = raw->nextPendingConnection())
            accept(socket);
    });
    connect(
        raw, &QTcpServer::acceptError, this, [this, raw, index](QAbstractSocket::SocketError e) {
            if (!stillListening(raw->socketDescriptor()))
                listenerFailed(raw, index);
            else if (e == QAbstractSocket::SocketResourceError) // out of descriptors
                QTimer::singleShot(100, raw, [raw] { raw->resumeAccepting(); });
            else
                raw->resumeAccepting();
        });
    listener_ = std::move(listener);
    port_ = ports_[index];
    if (onChange)
        onChange();
}

void Server::listenerFailed(QTcpServer *listener, int index)
{
    listener->close();
    if (listener_.get() != listener)
        return;
    // Not deleted here: we are inside one of its signals.
    listener_.release()->deleteLater();
    startListening(index + 1);
}

// Any local program can write an Origin header; only the kernel knows whose
// program is at the other end. Asked once, at accept, while the peer's socket
// is certainly still connected. A peer whose owner cannot be found is
// another user's as far as the server is concerned.
bool Server::isThisUsers(const QTcpSocket &socket) const
{
    bool peerIsIpv4 = false, localIsIpv4 = false;
    const PeerOwner::Connection connection{
        { socket.peerAddress().toIPv4Address(&peerIsIpv4), socket.peerPort() },
        { socket.localAddress().toIPv4Address(&localIsIpv4), socket.localPort() },
    };
    if (!peerIsIpv4 || !localIsIpv4)
        return false;
    const std::optional<uid_t> owner = peerOwner(connection);
    return owner && *owner == ::geteuid();
}

// Another user's program is answered as a foreign page would be, at once:
// waiting for its request would let it hold a descriptor for as long as it
// stays silent, and a thousand such would leave this user's pages, input
// devices and streams none. The socket is fresh, so its send buffer takes
// the few bytes whole, and the FIN behind them tells the peer we are done.
// Closing outright would answer any request still on its way with a reset,
// which can overtake the refusal; so the socket stays until the peer closes
// too, its input read and dropped, for a short while and only so many at a
// time.
void Server::refuse(QTcpSocket *socket)
{
    static const QByteArray forbidden = Handshake::refusal(Handshake::forbidden);
    const int fd = int(socket->socketDescriptor());
    (void)::send(fd, forbidden.constData(), size_t(forbidden.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (refusing_.size() >= maxRefusing) {
        socket->abort();
        delete socket;
        return;
    }
    socket->setParent(this); // not the listener's: it may be replaced meanwhile
    refusing_.insert(socket);
    const auto finish = [this, socket] {
        if (!refusing_.erase(socket))
            return;
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, finish);
    connect(socket, &QTcpSocket::errorOccurred, this, finish);
    QTimer::singleShot(refusalLingerMs, socket, finish);
}

void Server::accept(QTcpSocket *socket)
{
    if (!isThisUsers(*socket)) {
        refuse(socket);
        return;
    }
    auto *client = new Client(socket, this);
    clients_.insert(client);
    client->onOpen = [this, client] {
        client->write(Frame::make(Frame::Text, Messages::serialise(hello())));
        if (onChange)
            onChange();
    };
    client->onState = [this] {
        if (onChange)
            onChange();
    };
    client->onClose = [this, client] {
        clients_.erase(client);
        client->deleteLater();
        if (onChange)
            onChange();
    };
    client->start();
}

void Server::announce(const QJsonObject &message)
{
    send(message, false);
}

void Server::broadcast(const QJsonObject &message)
{
    send(message, true);
}

void Server::send(const QJsonObject &message, bool trackingOnly)
{
    const QByteArray frame = Frame::make(Frame::Text, Messages::serialise(message));
    // A write may close a client and so change the registry: walk a copy.
    // Closed clients are deleted later, so the pointers stay valid.
    const std::vector<Client *> recipients(clients_.begin(), clients_.end());
    for (Client *client : recipients) {
        if (client->isOpen() && (!trackingOnly || client->isTracking()))
            client->write(frame);
    }
}

int Server::trackingCount() const
{
    int n = 0;
    for (const Client *client : clients_)
        n += client->isOpen() && client->isTracking();
    return n;
}

int Server::connectedCount() const
{
    int n = 0;
    for (const Client *client : clients_)
        n += client->isOpen();
    return n;
}
