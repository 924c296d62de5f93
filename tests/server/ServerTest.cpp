// The server against real loopback connections: raw sockets for exact bytes
// and malformed input, Qt's WebSocket client as a real peer.
#include "server/Client.h"
#include "server/Frame.h"
#include "server/Messages.h"
#include "server/Server.h"

#include "Loopback.h"
#include "OtherUserClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// While positive, accept4(2) takes the next connection and fails with
// `acceptErrno`, as the kernel does when the connection is gone or a
// filter refuses it.
std::atomic<int> failingAccepts{ 0 };
std::atomic<int> acceptErrno{ 0 };
} // namespace

// Qt accepts through accept4(2); this definition comes first in the lookup.
extern "C" int accept4(int fd, sockaddr *address, socklen_t *size, int flags)
{
    using Accept4 = int (*)(int, sockaddr *, socklen_t *, int);
    static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    const int accepted = real(fd, address, size, flags);
    if (accepted < 0 || failingAccepts <= 0)
        return accepted;
    --failingAccepts;
    close(accepted);
    errno = acceptErrno;
    return -1;
}

namespace {

using namespace loopback;

class ServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ports = freePorts();
        server = std::make_unique<Server>(ports);
        server->hello = [] { return Messages::hello(QStringLiteral("9.9"), {}, {}, 0); };
        server->onChange = [this] { ++changes; };
    }
    void listen()
    {
        server->startListening(0);
        ASSERT_EQ(server->port(), ports[0]);
    }
    bool waitFor(const std::function<bool()> &predicate) { return QTest::qWaitFor(predicate, timeout); }

    Server::Ports ports;
    std::unique_ptr<Server> server;
    int changes = 0;
};

TEST_F(ServerTest, AllowedPageGetsUpgradeThenHello)
{
    listen();
    int connectedAtChange = -1;
    server->onChange = [&] { connectedAtChange = server->connectedCount(); };
    QWebSocket page(QStringLiteral("http://127.0.0.1:8080"));
    QSignalSpy texts(&page, &QWebSocket::textMessageReceived);
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[0])));
    ASSERT_TRUE(waitFor([&] { return texts.count() == 1; }));
    const QJsonObject hello = QJsonDocument::fromJson(texts[0][0].toString().toUtf8()).object();
    EXPECT_EQ(hello.keys().size(), 8);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["version"], "9.9");
    EXPECT_EQ(hello["protocol"].toInteger(), 1);
    EXPECT_EQ(connectedAtChange, 1);
    EXPECT_EQ(server->trackingCount(), 0);
}

TEST_F(ServerTest, RefusedRequestsGetExactlyTheRefusalAndAClose)
{
    listen();
    struct Case
    {
        const char *name;
        QByteArray request;
        QByteArray status;
    };
    const Case cases[] = {
        {"foreign origin", upgradeRequest("https://evil.example"), "403 Forbidden"},
        {"null origin", upgradeRequest("null"), "403 Forbidden"},
        {"not GET", "PUT / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "400 Bad Request"},
        {"no key",
         "GET / HTTP/1.1\r\nUpgrade: websocket\r\nOrigin: http://localhost\r\n\r\n",
         "400 Bad Request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(ports[0]);
        peer.send(c.request);
        ASSERT_TRUE(peer.closedByServer());
        EXPECT_EQ(peer.received,
                  "HTTP/1.1 " + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 0; }));
    EXPECT_EQ(server->connectedCount(), 0);
}

// Whose program is at the other end decides before anything it sends:
// another user's, or one whose owner cannot be found, gets exactly the
// refusal of a foreign origin at once, without a word of its own, and is
// never a client.
TEST_F(ServerTest, PeersOfOtherOrUnknownUsersAreRefusedAtAccept)
{
    listen();
    const QByteArray forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const struct
    {
        const char *name;
        std::optional<uid_t> owner;
    } cases[] = {
        {"another user", ::geteuid() + 1},
        {"owner not found", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PeerOwner::Connection> asked;
        server->peerOwner = [&](const PeerOwner::Connection &connection) {
            asked = connection;
            return c.owner;
        };
        RawPeer peer(ports[0]);
        const quint16 peerPort = peer.socket.localPort();
        ASSERT_TRUE(peer.closedByServer());
        EXPECT_EQ(peer.received, forbidden);
        ASSERT_TRUE(asked);
        const quint32 loopbackAddress = QHostAddress(QHostAddress::LocalHost).toIPv4Address();
        EXPECT_EQ(asked->peer, (Ipv4Endpoint{loopbackAddress, peerPort}));
        EXPECT_EQ(asked->server, (Ipv4Endpoint{loopbackAddress, ports[0]}));
        EXPECT_EQ(server->clientCount(), 0);
    }
    // A request already on its way changes nothing: the same bytes, a close.
    server->peerOwner = [](const PeerOwner::Connection &) { return ::geteuid() + 1; };
    RawPeer eager(ports[0]);
    eager.send(upgradeRequest("http://localhost:3000"));
    ASSERT_TRUE(eager.closedByServer());
    EXPECT_EQ(eager.received, forbidden);
    EXPECT_EQ(server->clientCount(), 0);
    EXPECT_EQ(changes, 1); // ready; a refused peer is no change
}

// The real thing: a client that runs as another user is refused on the port
// where this user's client is served.
TEST_F(ServerTest, AnotherUsersClientIsRefusedThisUsersIsServed)
{
    if (!OtherUserClient::possible())
        GTEST_SKIP() << OtherUserClient::whyNot();
    listen();
    RawPeer own(ports[0]);
    OtherUserClient other(ports[0], upgradeRequest("http://localhost:3000"));
    own.open();
    ASSERT_TRUE(other.finish());
    EXPECT_EQ(other.received(),
              "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The same request from this user, on the same port, is served.
    EXPECT_EQ(server->connectedCount(), 1);
    server->announce(Messages::displays({}));
    EXPECT_TRUE(waitFor([&] { return !own.received.isEmpty(); }));
    EXPECT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
}

// Silent connections of another user cannot pile up: each is closed as it
// is accepted, and this user's page is served meanwhile.
TEST_F(ServerTest, AnotherUsersSilentConnectionsAreClosedAtOnce)
{
    if (!OtherUserClient::possible())
        GTEST_SKIP() << OtherUserClient::whyNot();
    listen();
    std::vector<std::unique_ptr<OtherUserClient>> others;
    for (int i = 0; i < 50; ++i)
        others.push_back(std::make_unique<OtherUserClient>(ports[0], QByteArray()));
    RawPeer own(ports[0]);
    own.open();
    for (const auto &other : others)
        ASSERT_NE(other->waitConnected(), 0);
    QElapsedTimer sinceAllConnected;
    sinceAllConnected.start();
    for (const auto &other : others) {
        // Within the second from the last connect; a child that is never
        // closed would wait out its 10 s and fail.
        ASSERT_TRUE(other->finish(int(std::max<qint64>(0, 1000 - sinceAllConnected.elapsed()))));
        EXPECT_EQ(other->received(),
                  "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_EQ(server->connectedCount(), 1);
    server->announce(Messages::displays({}));
    EXPECT_TRUE(waitFor([&] { return !own.received.isEmpty(); }));
}

TEST_F(ServerTest, PingsGetPongsAndCloseGetsCloseReply)
{
    listen();
    QWebSocket page(QStringLiteral("http://localhost"));
    QSignalSpy pongs(&page, &QWebSocket::pong);
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[0])));
    ASSERT_TRUE(waitFor([&] { return page.state() == QAbstractSocket::ConnectedState; }));
    page.ping("are you there");
    ASSERT_TRUE(waitFor([&] { return pongs.count() == 1; }));
    EXPECT_EQ(pongs[0][1].toByteArray(), "are you there");

    RawPeer raw(ports[0]);
    raw.open();
    raw.send(masked(Frame::Close, "\x03\xe8") + masked(Frame::Text, R"({"type":"track","on":true})"));
    ASSERT_TRUE(raw.closedByServer());
    EXPECT_EQ(raw.received, QByteArray("\x88\x00", 2));
    ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
    EXPECT_EQ(server->trackingCount(), 0);
}

TEST_F(ServerTest, BroadcastReachesOnlyTrackingClientsAndAnnounceReachesAll)
{
    listen();
    RawPeer tracking(ports[0]), alsoTracking(ports[0]), watching(ports[0]);
    tracking.open();
    alsoTracking.open();
    watching.open();
    // The track command fragmented in three, the way a browser may send it.
    tracking.send(masked(Frame::Text, R"({"type":)", false) + masked(Frame::Ping, "")
                  + masked(Frame::Continuation, R"("track",)", false)
                  + masked(Frame::Continuation, R"("on":true})"));
    alsoTracking.send(masked(Frame::Text, R"({"type":"track","on":true})"));
    ASSERT_TRUE(waitFor([&] { return server->trackingCount() == 2; }));
    EXPECT_EQ(server->connectedCount(), 3);

    const QJsonObject down = Messages::pointer(PointerEvent::down(10, 20, 30, 1));
    const QByteArray expected = Frame::make(Frame::Text, Messages::serialise(down));
    server->broadcast(down);
    server->announce(Messages::displays({}));
    const QByteArray announced = Frame::make(Frame::Text, Messages::serialise(Messages::displays({})));
    ASSERT_TRUE(waitFor([&] { return watching.received.size() >= announced.size(); }));
    ASSERT_TRUE(waitFor([&] { return alsoTracking.received.size() >= expected.size() + announced.size(); }));
    ASSERT_TRUE(waitFor([&] { return tracking.received.size() >= 2 + expected.size() + announced.size(); }));
    EXPECT_EQ(watching.received, announced);
    EXPECT_EQ(alsoTracking.received, expected + announced);
    EXPECT_EQ(tracking.received, QByteArray("\x8a\x00", 2) + expected + announced);

    // Turning tracking off keeps the client connected and stops the stream.
    tracking.received.clear();
    tracking.send(masked(Frame::Text, R"({"type":"track","on":false})"));
    ASSERT_TRUE(waitFor([&] { return server->trackingCount() == 1; }));
    server->broadcast(down);
    ASSERT_TRUE(waitFor([&] { return alsoTracking.received.size() >= 2 * expected.size() + announced.size(); }));
    server->announce(Messages::displays({}));
    ASSERT_TRUE(waitFor([&] { return tracking.received.size() >= announced.size(); }));
    EXPECT_EQ(tracking.received, announced);
}

// A page's own ping message (a browser cannot send ping frames) is answered
// on that connection alone, with its id, and changes no tracking.
TEST_F(ServerTest, PingMessagesGetPongMessages)
{
    listen();
    RawPeer asking(ports[0]), other(ports[0]);
    asking.open();
    other.open();
    asking.received.clear();
    other.received.clear();
    asking.send(masked(Frame::Text, R"({"type":"ping","id":41})") + masked(Frame::Text, R"({"type":"ping","id":42})"));
    const QByteArray expected = Frame::make(Frame::Text, R"({"id":41,"type":"pong"})")
        + Frame::make(Frame::Text, R"({"id":42,"type":"pong"})");
    ASSERT_TRUE(waitFor([&] { return asking.received.size() >= expected.size(); }));
    EXPECT_EQ(asking.received, expected);
    EXPECT_EQ(server->trackingCount(), 0);
    server->announce(Messages::displays({}));
    const QByteArray announced = Frame::make(Frame::Text, Messages::serialise(Messages::displays({})));
    ASSERT_TRUE(waitFor([&] { return other.received.size() >= announced.size(); }));
    EXPECT_EQ(other.received, announced) << "the other page got no pong";
}

TEST_F(ServerTest, RequestAndFrameInOneWrite)
{
    listen();
    RawPeer peer(ports[0]);
    peer.send(upgradeRequest("http://localhost") + masked(Frame::Text, R"({"type":"track","on":true})"));
    ASSERT_TRUE(waitFor([&] { return server->trackingCount() == 1; }));
}

TEST_F(ServerTest, RequestThenEndOfStreamGetsUpgradeAndHelloThenCloses)
{
    listen();
    RawPeer peer(ports[0]);
    peer.send(upgradeRequest("http://localhost"));
    peer.socket.flush();
    ::shutdown(int(peer.socket.socketDescriptor()), SHUT_WR);
    ASSERT_TRUE(peer.closedByServer());
    EXPECT_TRUE(peer.received.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_TRUE(peer.received.contains(R"("type":"hello")"));
    EXPECT_TRUE(waitFor([&] { return server->clientCount() == 0; }));
}

TEST_F(ServerTest, SilentPeerStaysHandshakingAndUncounted)
{
    listen();
    RawPeer peer(ports[0]);
    QTest::qWait(300);
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_EQ(server->connectedCount(), 0);
    EXPECT_EQ(peer.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(changes, 1); // the listener becoming ready, nothing since
}

TEST_F(ServerTest, UnconsumedInputLimit)
{
    listen();
    RawPeer peer(ports[0]);
    peer.send(QByteArray(Client::maxInput, 'a'));
    ASSERT_TRUE(waitFor([&] { return peer.socket.bytesToWrite() == 0; }));
    QTest::qWait(300);
    EXPECT_EQ(server->clientCount(), 1);
    EXPECT_EQ(peer.socket.state(), QAbstractSocket::ConnectedState);
    peer.send("a");
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_TRUE(peer.received.isEmpty());
    EXPECT_TRUE(waitFor([&] { return server->clientCount() == 0; }));
}

TEST_F(ServerTest, EndlessFragmentedMessageClosesOnlyThatClient)
{
    listen();
    RawPeer endless(ports[0]), bystander(ports[0]);
    endless.open();
    bystander.open();
    endless.send(masked(Frame::Text, QByteArray(30000, ' '), false));
    for (int i = 0; i < 3; ++i)
        endless.send(masked(Frame::Continuation, QByteArray(30000, ' '), false));
    EXPECT_TRUE(endless.closedByServer());
    EXPECT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
    server->announce(Messages::displays({}));
    EXPECT_TRUE(waitFor([&] { return !bystander.received.isEmpty(); }));
}

TEST_F(ServerTest, OversizedLengthClosesWithoutCloseFrame)
{
    listen();
    RawPeer peer(ports[0]);
    peer.open();
    peer.send(QByteArray("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x01", 10));
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_TRUE(peer.received.isEmpty());
}

// A page that stops reading is closed once its unsent output passes the
// limit; a page that reads goes on receiving every message.
TEST_F(ServerTest, StalledReaderIsClosedOthersKeepEveryMessage)
{
    listen();
    RawPeer stalled(ports[0]);
    stalled.open();
    stalled.socket.setReadBufferSize(1); // Qt stops reading; the kernel window fills
    stalled.send(masked(Frame::Text, R"({"type":"track","on":true})"));
    QWebSocket reader(QStringLiteral("http://localhost"));
    int received = 0;
    QObject::connect(&reader, &QWebSocket::textMessageReceived, [&] { ++received; });
    reader.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[0])));
    ASSERT_TRUE(waitFor([&] { return received == 1; })); // the hello
    reader.sendTextMessage(R"({"type":"track","on":true})");
    ASSERT_TRUE(waitFor([&] { return server->trackingCount() == 2; }));

    const QJsonObject big{{"type", "move"}, {"pad", QString(60000, 'x')}};
    int sent = 0;
    while (server->clientCount() == 2 && sent < 2000) {
        server->broadcast(big);
        ++sent;
        QTest::qWait(1);
    }
    EXPECT_EQ(server->clientCount(), 1) << "sent " << sent;
    EXPECT_TRUE(waitFor([&] { return received == 1 + sent; })) << received << " of " << 1 + sent;
    EXPECT_EQ(server->trackingCount(), 1);
}

TEST_F(ServerTest, FallsBackWhenFirstPortIsTaken)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, ports[0]));
    server->startListening(0);
    EXPECT_EQ(server->port(), ports[1]);
    EXPECT_FALSE(server->failed());
    EXPECT_EQ(changes, 1);
    QWebSocket page(QStringLiteral("http://localhost"));
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[1])));
    EXPECT_TRUE(waitFor([&] { return server->connectedCount() == 1; }));
}

TEST_F(ServerTest, FailsOnceWhenEveryPortIsTaken)
{
    QTcpServer others[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(others[i].listen(QHostAddress::LocalHost, ports[i]));
    server->startListening(0);
    EXPECT_TRUE(server->failed());
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(server->port());
    QTest::qWait(100);
    EXPECT_EQ(changes, 1);
}

// The listening socket of this process bound to `port`, or -1.
int listeningSocketOn(quint16 port)
{
    DIR *fds = opendir("/proc/self/fd");
    int found = -1;
    while (dirent *entry = fds ? readdir(fds) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int listening = 0;
        socklen_t optionSize = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port
            && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionSize) == 0
            && listening)
            found = fd;
    }
    if (fds)
        closedir(fds);
    return found;
}

TEST_F(ServerTest, AcceptErrorsOfTheNewConnectionKeepTheListener)
{
    listen();
    const struct
    {
        const char *name;
        int error;
    } rows[] = {
        { "connection aborted", ECONNABORTED },
        { "protocol error", EPROTO },
        { "network down", ENETDOWN },
        { "protocol option", ENOPROTOOPT },
        { "host down", EHOSTDOWN },
        { "not on the network", ENONET },
        { "host unreachable", EHOSTUNREACH },
        { "operation not supported", EOPNOTSUPP },
        { "network unreachable", ENETUNREACH },
        { "would block", EAGAIN },
        { "refused by a firewall", EPERM },
    };
    for (const auto &row : rows) {
        acceptErrno = row.error;
        failingAccepts = 1;
        QTcpSocket lost;
        lost.connectToHost(QHostAddress::LocalHost, ports[0]);
        EXPECT_TRUE(waitFor([] { return failingAccepts == 0; })) << row.name;
        QWebSocket page(QStringLiteral("http://localhost"));
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[0])));
        EXPECT_TRUE(waitFor([&] { return server->connectedCount() == 1; })) << row.name;
        EXPECT_EQ(server->port(), ports[0]) << row.name;
        EXPECT_FALSE(server->failed()) << row.name;
        page.close();
        EXPECT_TRUE(waitFor([&] { return server->clientCount() == 0; })) << row.name;
    }
    failingAccepts = 0;
}

TEST_F(ServerTest, AFailedListeningSocketMovesToTheNextPort)
{
    listen();
    const int fd = listeningSocketOn(ports[0]);
    ASSERT_GE(fd, 0);
    // No longer listening: accept(2) now fails with EINVAL.
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    EXPECT_TRUE(waitFor([&] { return server->port() == ports[1]; }));
    QWebSocket page(QStringLiteral("http://localhost"));
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[1])));
    EXPECT_TRUE(waitFor([&] { return server->connectedCount() == 1; }));
}

TEST_F(ServerTest, ListensOnLoopbackOnly)
{
    listen();
    // 127.0.0.2 is loopback too: a wildcard listener would answer there.
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), ports[0]);
    EXPECT_FALSE(elsewhere.waitForConnected(2000));
    EXPECT_EQ(elsewhere.error(), QAbstractSocket::ConnectionRefusedError);
}

} // namespace
