#pragma once

#include "server/PeerOwner.h"

#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class Client;
class QTcpServer;
class QTcpSocket;

// The helper's only network endpoint: a WebSocket server on 127.0.0.1 at the
// first port of its list that can be bound, with the registry of its clients.
class Server : public QObject
{
    Q_OBJECT
public:
    using Ports = std::vector<quint16>;
    static Ports defaultPorts() { return { 47821, 47822, 47823 }; }

    explicit Server(Ports ports = defaultPorts(), QObject *parent = nullptr);
    ~Server() override;

    // Called after every change of state: a listener ready, all ports
    // failed, a handshake completed, a track command, a client closed.
    std::function<void()> onChange;
    // The message each client receives when its handshake completes.
    std::function<QJsonObject()> hello = [] { return QJsonObject(); };
    // Finds the user that owns a connection's other end; only connections
    // of this process's own user are served. Tests and benchmarks replace it.
    std::function<std::optional<uid_t>(const PeerOwner::Connection &)> peerOwner = PeerOwner::find;

    // Listens on ports()[index], falling back to the next port on failure;
    // past the last one the server has failed for good.
    void startListening(int index);

    void announce(const QJsonObject &message); // to every open client
    void broadcast(const QJsonObject &message); // to every tracking client

    int trackingCount() const;
    int connectedCount() const;
    int clientCount() const { return int(clients_.size()); } // handshaking ones too
    bool failed() const { return failed_; }
    std::optional<quint16> port() const { return port_; }

private:
    // Another user's connections: refused at accept, then kept only until
    // the peer closes, refusalLingerMs at most and maxRefusing at a time.
    static constexpr int refusalLingerMs = 250;
    static constexpr std::size_t maxRefusing = 64;

    void accept(QTcpSocket *socket);
    void refuse(QTcpSocket *socket);
    bool isThisUsers(const QTcpSocket &socket) const;
    void send(const QJsonObject &message, bool trackingOnly);
    void listenerFailed(QTcpServer *listener, int index);

    Ports ports_;
    std::unique_ptr<QTcpServer> listener_;
    std::unordered_set<Client *> clients_; // children of this server
    std::unordered_set<QTcpSocket *> refusing_; // children of this server
    std::optional<quint16> port_;
    bool failed_ = false;
};
