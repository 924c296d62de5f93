// bench_accept [CONNECTIONS]
//
// What finding the owner of each connection's peer costs. A client thread
// opens CONNECTIONS loopback connections one after another to the helper's
// Server, each sending an allowed page's request, and times connect() to the
// last byte of the hello: once with the owner lookup the Server makes at
// accept, once with it replaced by a constant answer, in alternating rounds.
// Then each way of looking the owner up, alone, on one live connection.
#include "server/Messages.h"
#include "server/PeerOwner.h"
#include "server/Server.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray request
    = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://localhost:3000\r\n\r\n";

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Whether `data` holds the response head and one whole frame behind it.
bool helloComplete(const QByteArray &data)
{
    const qsizetype head = data.indexOf("\r\n\r\n");
    if (head < 0 || data.size() < head + 6)
        return false;
    const auto *frame = reinterpret_cast<const uchar *>(data.constData() + head + 4);
    qsizetype size = frame[1] & 0x7F, at = 2;
    if (size == 126) {
        size = frame[2] << 8 | frame[3];
        at = 4;
    }
    return data.size() >= head + 4 + at + size;
}

// One connection, from connect() to the last byte of the hello; -1 on failure.
double connectToHello(quint16 port)
{
    const Clock::time_point start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray data;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == ssize_t(request.size());
    char chunk[4096];
    while (ok && !helloComplete(data)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        ok = n > 0;
        if (ok)
            data.append(chunk, n);
    }
    const Clock::time_point end = Clock::now();
    // A reset leaves no time-wait socket behind to swell the kernel's tables.
    const linger reset{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return ok && data.startsWith("HTTP/1.1 101 ") ? micros(end - start) : -1;
}

void printRow(const char *name, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    const auto at = [&](double q) { return samples[size_t(q * double(samples.size() - 1))]; };
    std::printf("%-34s %7zu %9.1f %9.1f %9.1f %9.1f\n", name, samples.size(),
        sum / double(samples.size()), at(0.5), at(0.9), at(0.99));
}

// Times one lookup way over `n` calls; each must find `expected`.
std::vector<double> timeLookup(
    const std::function<std::optional<uid_t>(const PeerOwner::Connection &)> &lookup,
    const PeerOwner::Connection &connection, int n, std::optional<uid_t> expected)
{
    std::vector<double> samples;
    for (int i = 0; i < n; ++i) {
        const Clock::time_point start = Clock::now();
        const std::optional<uid_t> owner = lookup(connection);
        samples.push_back(micros(Clock::now() - start));
        if (owner != expected) {
            std::fprintf(stderr, "bench_accept: the lookup found the wrong owner\n");
            std::exit(1);
        }
    }
    return samples;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int connections = argc > 1 ? std::max(100, std::atoi(argv[1])) : 4000;
    const int rounds = 10;

    quint16 port;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    Server server({ port });
    server.hello = [] { return Messages::hello(QStringLiteral("bench"), {}, {}, 0); };
    server.startListening(0);
    if (!server.port()) {
        std::fprintf(stderr, "bench_accept: port %u is taken\n", port);
        return 1;
    }

    const std::function<std::optional<uid_t>(const PeerOwner::Connection &)> withLookup
        = server.peerOwner;
    const auto withoutLookup
        = [](const PeerOwner::Connection &) { return std::optional<uid_t>(::geteuid()); };
    std::vector<double> timed[2];
    bool failed = false;
    std::thread client([&] {
        for (int round = 0; round < 2 * rounds; ++round) {
            const int mode = round % 2;
            QMetaObject::invokeMethod(
                &server,
                [&, mode] {
                    server.peerOwner = mode == 0
                        ? withLookup
                        : std::function<std::optional<uid_t>(const PeerOwner::Connection &)>(
                            withoutLookup);
                },
                Qt::BlockingQueuedConnection);
            for (int i = 0; i < connections / rounds; ++i) {
                const double t = connectToHello(port);
                failed = failed || t < 0;
                if (t >= 0)
                    timed[mode].push_back(t);
            }
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    client.join();
    if (failed) {
        std::fprintf(stderr, "bench_accept: a connection got no hello\n");
        return 1;
    }

    std::printf("connect() to the last byte of the hello, microseconds, %d connections a way "
                "in %d alternating rounds\n",
        connections, rounds);
    std::printf("%-34s %7s %9s %9s %9s %9s\n", "", "n", "mean", "median", "p90", "p99");
    printRow("with the owner lookup", timed[0]);
    printRow("without it", timed[1]);

    // One live connection of this user, looked up again and again.
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!peer.waitForConnected(5000) || !listener.waitForNewConnection(5000))
        return 1;
    QTcpSocket *accepted = listener.nextPendingConnection();
    const PeerOwner::Connection connection{
        { accepted->peerAddress().toIPv4Address(), accepted->peerPort() },
        { accepted->localAddress().toIPv4Address(), accepted->localPort() },
    };
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return 1;
    const qsizetype sockets = table.readAll().count('\n') - 1;

    std::printf("\none lookup alone, microseconds (%lld IPv4 TCP sockets in this network "
                "namespace)\n",
        static_cast<long long>(sockets));
    std::printf("%-34s %7s %9s %9s %9s %9s\n", "", "n", "mean", "median", "p90", "p99");
    const uid_t self = ::geteuid();
    printRow("sock_diag (used)", timeLookup(PeerOwner::fromSockDiag, connection, 20000, self));
    printRow(
        "/proc/net/tcp (fallback)", timeLookup(PeerOwner::fromProcNetTcp, connection, 500, self));
    PeerOwner::Connection gone = connection;
    gone.peer.port = quint16(gone.peer.port + 1);
    printRow("find, peer gone", timeLookup(PeerOwner::find, gone, 20000, std::nullopt));
    return 0;
}
