// The screen-cast portal's conversation, against a fake portal on a private
// bus: which failure each refusal is, and that a session the portal makes
// after tracking stopped is closed all the same.
#include "platform/wayland/ScreenCastPortal.h"

#include "PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// One of Start's streams: a(ua{sv}).
struct CastStream
{
    uint node = 0;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(CastStream)

QDBusArgument &operator<<(QDBusArgument &arg, const CastStream &stream)
{
    arg.beginStructure();
    arg << stream.node << stream.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, CastStream &stream)
{
    arg.beginStructure();
    arg >> stream.node >> stream.properties;
    arg.endStructure();
    return arg;
}

namespace {

const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString root = QStringLiteral("/org/freedesktop/portal/desktop");

// Answers each step at once with the code the test set for it, or holds
// CreateSession's or Start's response back until release(). Start casts
// one stream and hands out `nextToken`; the PipeWire remote is one end of
// a socket pair.
class FakePortal : public QDBusVirtualObject
{
public:
    explicit FakePortal(QDBusConnection bus)
        : bus_(std::move(bus))
    {
        qDBusRegisterMetaType<CastStream>();
        qDBusRegisterMetaType<QList<CastStream>>();
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, remote_);
    }
    ~FakePortal() override
    {
        ::close(remote_[0]);
        ::close(remote_[1]);
    }

    std::map<QString, uint> codes; // method → response code; 0 by default
    bool holdCreate = false;
    bool holdStart = false;
    QString nextToken = QStringLiteral("next-token");

    std::set<QString> sessions; // open
    std::vector<QString> closed;
    std::vector<std::pair<QString, QString>> held; // request, session

    std::vector<QString> heldStarts; // requests
    std::vector<QString> restoredWith; // each SelectSources' restore token

    void release()
    {
        for (const auto &[request, session] : held)
            respond(request, 0, { { QStringLiteral("session_handle"), session } }, session);
        held.clear();
        for (const QString &request : heldStarts)
            respond(request, 0, started(), QString());
        heldStarts.clear();
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("GetAll")) {
            connection.send(message.createReply(
                QVariant::fromValue(QVariantMap{ { QStringLiteral("version"), 5u },
                    { QStringLiteral("AvailableCursorModes"), 7u } })));
            return true;
        }
        if (member == QLatin1String("OpenPipeWireRemote")) {
            connection.send(
                message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(remote_[0]))));
            return true;
        }
        if (member == QLatin1String("Close")) {
            sessions.erase(message.path());
            closed.push_back(message.path());
            connection.send(message.createReply());
            return true;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().constLast());
        QString sender = message.service().mid(1);
        sender.replace(u'.', u'_');
        const QString request
            = QStringLiteral("%1/request/%2/%3")
                  .arg(root, sender, options.value(QStringLiteral("handle_token")).toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        const uint code = codes[member];
        if (member == QLatin1String("SelectSources"))
            restoredWith.push_back(options.value(QStringLiteral("restore_token")).toString());
        if (member == QLatin1String("CreateSession")) {
            const QString session
                = QStringLiteral("%1/session/%2/%3")
                      .arg(root, sender,
                          options.value(QStringLiteral("session_handle_token")).toString());
            if (holdCreate)
                held.emplace_back(request, session);
            else
                respond(request, code, { { QStringLiteral("session_handle"), session } },
                    code == 0 ? session : QString());
        } else if (member == QLatin1String("Start") && code == 0) {
            if (holdStart)
                heldStarts.push_back(request);
            else
                respond(request, 0, started(), QString());
        } else {
            respond(request, code, {}, QString());
        }
        return true;
    }

private:
    QVariantMap started() const
    {
        return { { QStringLiteral("streams"), QVariant::fromValue(QList<CastStream>{ { 42, {} } }) },
            { QStringLiteral("restore_token"), nextToken } };
    }

    void respond(
        const QString &request, uint code, const QVariantMap &results, const QString &opened)
    {
        if (!opened.isEmpty())
            sessions.insert(opened);
        QDBusMessage response = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << code << results;
        bus_.send(response);
    }

    QDBusConnection bus_;
    int remote_[2] = { -1, -1 };
};

class ScreenCastPortalTest : public PlayedServiceTest<FakePortal>
{
protected:
    ScreenCastPortalTest()
        : PlayedServiceTest(portal, root)
    { }
};

TEST_F(ScreenCastPortalTest, ARefusalToStartIsToldApartFromABreak)
{
    using F = ScreenCastPortal::Failure;
    struct Row
    {
        const char *name;
        const char *method;
        uint code;
        F want;
    };
    const Row rows[] = {
        { "start_refused_by_the_desktop", "Start", 2, F::Refused },
        { "start_declined_by_the_user", "Start", 1, F::Declined },
        { "session_not_made", "CreateSession", 2, F::Broken },
        { "sources_not_selected", "SelectSources", 2, F::Broken },
    };
    for (const Row &row : rows) {
        fake->codes = { { QString::fromLatin1(row.method), row.code } };
        ScreenCastPortal cast(client);
        std::optional<F> failed;
        cast.onFailed = [&](F f) { failed = f; };
        cast.start(QString());
        ASSERT_TRUE(waitFor([&] { return failed.has_value(); })) << row.name;
        EXPECT_EQ(*failed, row.want) << row.name;
        EXPECT_FALSE(cast.isActive()) << row.name;
        EXPECT_TRUE(waitFor([&] { return fake->sessions.empty(); })) << row.name;
    }
}

TEST_F(ScreenCastPortalTest, ASessionMadeAfterCloseIsClosed)
{
    fake->holdCreate = true;
    ScreenCastPortal cast(client);
    bool failed = false;
    cast.onFailed = [&](ScreenCastPortal::Failure) { failed = true; };
    // Tracking goes on and off while the portal makes the sessions.
    for (std::size_t i = 1; i <= 2; ++i) {
        cast.start(QString());
        ASSERT_TRUE(waitFor([&] { return fake->held.size() == i; }));
        cast.close();
    }
    fake->release();
    ASSERT_TRUE(waitFor([&] { return fake->closed.size() == 2; }));
    EXPECT_TRUE(fake->sessions.empty());
    EXPECT_FALSE(failed) << "a stale answer says nothing";
}

// Tokens are single-use: the one a restoring Start hands out is the only
// one that restores next time, even when tracking stopped before it came.
TEST_F(ScreenCastPortalTest, AStartGivenUpStillHandsOverItsToken)
{
    fake->holdStart = true;
    ScreenCastPortal cast(client);
    std::vector<QString> tokens;
    bool started = false;
    cast.onRestoreToken = [&](const QString &token) { tokens.push_back(token); };
    cast.onStarted = [&](const auto &, const QString &, int fd) {
        started = true;
        ::close(fd);
    };
    cast.start(QStringLiteral("stored-token"));
    ASSERT_TRUE(waitFor([&] { return fake->heldStarts.size() == 1; }));
    cast.close();
    fake->release();
    ASSERT_TRUE(waitFor([&] { return !tokens.empty(); }));
    EXPECT_EQ(tokens, std::vector<QString>{ QStringLiteral("next-token") });
    EXPECT_FALSE(started);
    EXPECT_TRUE(waitFor([&] { return fake->sessions.empty(); }));
}

// The portal takes a restore token when it is handed over and gives it
// back only with Start's answer: a restoring setup given up runs on through
// Start, and a start asked for meanwhile restores with the token it gives.
TEST_F(ScreenCastPortalTest, AGivenUpRestoreRunsThroughStartAndHandsItsTokenOn)
{
    fake->holdStart = true;
    ScreenCastPortal cast(client);
    std::vector<QString> tokens;
    cast.onRestoreToken = [&](const QString &token) { tokens.push_back(token); };
    bool failed = false;
    cast.onFailed = [&](ScreenCastPortal::Failure) { failed = true; };
    cast.start(QStringLiteral("stored-token"));
    ASSERT_TRUE(waitFor([&] { return fake->heldStarts.size() == 1; }));
    cast.close();
    cast.start(QStringLiteral("stored-token")); // tracking again at once
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake->closed.empty()) << "the session is closed before Start answers";
    EXPECT_EQ(fake->restoredWith.size(), 1u) << "the token is sent again while the portal holds it";
    fake->release();
    ASSERT_TRUE(waitFor([&] { return fake->heldStarts.size() == 1; }));
    EXPECT_EQ(fake->restoredWith,
        (std::vector<QString>{ QStringLiteral("stored-token"), QStringLiteral("next-token") }));
    EXPECT_EQ(fake->closed.size(), 1u);
    EXPECT_EQ(tokens, std::vector<QString>{ QStringLiteral("next-token") });
    EXPECT_FALSE(failed);
}

// Counts the casts started, closing their remotes.
void countStarts(ScreenCastPortal &cast, int &started)
{
    cast.onStarted = [&started](const auto &, const QString &, int fd) {
        ++started;
        ::close(fd);
    };
}

// A given-up restoring setup holds the next start back until its answer
// comes. One whose portal never answers is waited for only so long.
TEST_F(ScreenCastPortalTest, AGivenUpSetupThatNeverAnswersHoldsTheNextStartOnlySoLong)
{
    fake->holdStart = true;
    ScreenCastPortal cast(client);
    cast.setWindDownLimit(std::chrono::milliseconds(300));
    int started = 0;
    countStarts(cast, started);
    cast.start(QStringLiteral("stored-token"));
    ASSERT_TRUE(waitFor([&] { return fake->heldStarts.size() == 1; }));
    cast.close();
    fake->holdStart = false;
    cast.start(QStringLiteral("stored-token"));
    ASSERT_TRUE(waitFor([&] { return started == 1; }));
    EXPECT_EQ(fake->restoredWith,
        (std::vector<QString>{ QStringLiteral("stored-token"), QStringLiteral("stored-token") }));
    EXPECT_EQ(fake->closed.size(), 1u) << "the given-up session is closed";
}

// When the portal restarts, what the old one was asked dies with it: a
// setup under way fails at once, and a start held behind a given-up one
// goes ahead with the new portal.
TEST_F(ScreenCastPortalTest, APortalThatRestartedHoldsNothingBack)
{
    using F = ScreenCastPortal::Failure;
    for (const bool givenUp : { false, true }) {
        SCOPED_TRACE(givenUp ? "start held behind a given-up setup" : "setup under way");
        const QString name = givenUp ? QStringLiteral("second") : QStringLiteral("first");
        // The fixture's portal runs, with the name back after the first
        // round; the one it restarts as is ready beside it.
        if (givenUp) {
            ASSERT_TRUE(service.registerService(portal));
        }
        fake->heldStarts.clear();
        fake->holdStart = true;
        QDBusConnection again = bus.connect(name);
        FakePortal restarted(again);
        ASSERT_TRUE(again.registerVirtualObject(root, &restarted, QDBusConnection::SubPath));

        ScreenCastPortal cast(client);
        std::optional<F> failed;
        cast.onFailed = [&](F f) { failed = f; };
        int started = 0;
        countStarts(cast, started);
        cast.start(QStringLiteral("stored-token"));
        ASSERT_TRUE(waitFor([&] { return fake->heldStarts.size() == 1; }));
        if (givenUp) {
            cast.close();
            cast.start(QStringLiteral("stored-token"));
        }
        // The new portal waits in line for the name; the old one's going
        // hands it over.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> queued
            = again.interface()->registerService(portal, QDBusConnectionInterface::QueueService,
                QDBusConnectionInterface::DontAllowReplacement);
        ASSERT_EQ(queued.value(), QDBusConnectionInterface::ServiceQueued);
        ASSERT_TRUE(service.unregisterService(portal));

        if (givenUp) {
            ASSERT_TRUE(waitFor([&] { return started == 1; }));
            EXPECT_EQ(restarted.restoredWith, std::vector<QString>{ QStringLiteral("stored-token") });
            EXPECT_FALSE(failed.has_value());
        } else {
            ASSERT_TRUE(waitFor([&] { return failed.has_value(); }, 1000));
            EXPECT_EQ(*failed, F::Broken);
            EXPECT_FALSE(cast.isActive());
        }
        again.unregisterObject(root, QDBusConnection::UnregisterTree);
        again.unregisterService(portal);
        QDBusConnection::disconnectFromBus(name);
    }
}

// Programs the helper launches ("Open Vorn" starts a browser) get none of
// the screen cast: the PipeWire remote stays the helper's.
TEST_F(ScreenCastPortalTest, TheScreenCastConnectionStaysOutOfLaunchedPrograms)
{
    ScreenCastPortal cast(client);
    int remote = -1;
    cast.onStarted = [&](const auto &, const QString &, int fd) { remote = fd; };
    cast.start(QString());
    ASSERT_TRUE(waitFor([&] { return remote >= 0; }));
    struct stat seen{};
    ASSERT_EQ(::fstat(remote, &seen), 0);
    const QString link = QStringLiteral("socket:[%1]").arg(seen.st_ino);

    QProcess child;
    child.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"), QStringLiteral("for f in /proc/$$/fd/*; do readlink $f; done") });
    ASSERT_TRUE(child.waitForFinished(5000));
    const QString held = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_TRUE(held.contains(QStringLiteral("pipe:["))) << "the child lists its descriptors";
    EXPECT_FALSE(held.contains(link)) << held.toStdString();
    ::close(remote);
}

} // namespace
