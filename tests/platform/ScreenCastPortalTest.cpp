// The screen-cast portal's conversation, against a fake portal on a private
// bus: which failure each refusal is, and that a session the portal makes
// after tracking stopped is closed all the same.
#include "platform/wayland/ScreenCastPortal.h"

#include "PrivateBus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace {

const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString root = QStringLiteral("/org/freedesktop/portal/desktop");

// Answers each step at once with the code the test set for it, or holds
// CreateSession's response back until release().
class FakePortal : public QDBusVirtualObject
{
public:
    explicit FakePortal(QDBusConnection bus)
        : bus_(std::move(bus))
    { }

    std::map<QString, uint> codes; // method → response code; 0 by default
    bool holdCreate = false;

    std::set<QString> sessions; // open
    std::vector<QString> closed;
    std::vector<std::pair<QString, QString>> held; // request, session

    void release()
    {
        for (const auto &[request, session] : held)
            respond(request, 0, { { QStringLiteral("session_handle"), session } }, session);
        held.clear();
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
        } else {
            respond(request, code, {}, QString());
        }
        return true;
    }

private:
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

} // namespace
