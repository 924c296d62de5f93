// Both ways of finding a peer's owner against real loopback connections:
// this user's own, another user's (when run as root), and none at all.
#include "server/PeerOwner.h"

#include "Loopback.h"
#include "OtherUserClient.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace loopback;

using Lookup = std::optional<uid_t> (*)(const PeerOwner::Connection &);
const struct
{
    const char *name;
    Lookup lookup;
} lookups[] = {
    { "sock_diag", PeerOwner::fromSockDiag },
    { "/proc/net/tcp", PeerOwner::fromProcNetTcp },
    { "find", PeerOwner::find },
};

// The connection as the peer's socket sees it, from the server's accepted end.
PeerOwner::Connection connectionOf(const QTcpSocket &accepted)
{
    return { { accepted.peerAddress().toIPv4Address(), accepted.peerPort() },
        { accepted.localAddress().toIPv4Address(), accepted.localPort() } };
}

class PeerOwnerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0)); }
    std::unique_ptr<QTcpSocket> nextAccepted()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, timeout));
        return std::unique_ptr<QTcpSocket>(listener.nextPendingConnection());
    }
    QTcpServer listener;
};

TEST_F(PeerOwnerTest, ThisUsersPeer)
{
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    const auto accepted = nextAccepted();
    ASSERT_TRUE(accepted);
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.lookup(connectionOf(*accepted)), ::geteuid());
    }
}

TEST_F(PeerOwnerTest, AnotherUsersPeer)
{
    if (!OtherUserClient::possible())
        GTEST_SKIP() << OtherUserClient::whyNot();
    OtherUserClient peer(listener.serverPort(), {});
    const quint16 peerPort = peer.waitConnected();
    ASSERT_NE(peerPort, 0);
    const auto accepted = nextAccepted();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->peerPort(), peerPort);
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.lookup(connectionOf(*accepted)), OtherUserClient::uid);
    }
    accepted->abort();
    EXPECT_TRUE(peer.finish());
}

// Only the exact pair names the peer: a pair that differs in any one part
// is found by neither way.
TEST_F(PeerOwnerTest, NoSuchPeer)
{
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    const auto accepted = nextAccepted();
    ASSERT_TRUE(accepted);
    const PeerOwner::Connection real = connectionOf(*accepted);
    PeerOwner::Connection wrongPort = real, wrongAddress = real, wrongServerPort = real;
    wrongPort.peer.port = quint16(real.peer.port == 1 ? 2 : 1);
    wrongAddress.peer.address = real.peer.address + 1;
    wrongServerPort.server.port = quint16(real.server.port + 1);
    const struct
    {
        const char *name;
        PeerOwner::Connection connection;
    } cases[] = {
        { "another port", wrongPort },
        { "another address", wrongAddress },
        { "another server port", wrongServerPort },
    };
    for (const auto &c : cases) {
        for (const auto &l : lookups) {
            SCOPED_TRACE(std::string(c.name) + " via " + l.name);
            EXPECT_EQ(l.lookup(c.connection), std::nullopt);
        }
    }
}

} // namespace
