// Whether this login session is in front, as a fake logind on a private
// bus tells it.
#include "platform/input/LoginSession.h"

#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const QString logind = QStringLiteral("org.freedesktop.login1");
const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/_37");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// logind's session lookup and one session whose Active the test sets.
class FakeLogind : public QDBusVirtualObject
{
public:
    explicit FakeLogind(QDBusConnection bus)
        : bus_(std::move(bus))
    { }

    bool active = true;
    int lookups = 0;

    void setActive(bool now)
    {
        active = now;
        QDBusMessage changed = QDBusMessage::createSignal(
            sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"));
        changed << sessionInterface << QVariantMap{ { QStringLiteral("Active"), now } }
                << QStringList();
        bus_.send(changed);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("GetSessionByPID") || member == QLatin1String("GetSession")) {
            ++lookups;
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
            return true;
        }
        if (member == QLatin1String("Get") && message.path() == sessionPath
            && message.arguments().value(1).toString() == QLatin1String("Active")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(active))));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

private:
    QDBusConnection bus_;
};

class LoginSessionTest : public PlayedServiceTest<FakeLogind>
{
protected:
    LoginSessionTest()
        : PlayedServiceTest(logind, QStringLiteral("/org/freedesktop/login1"))
    { }
};

TEST_F(LoginSessionTest, FollowsTheSessionsActiveProperty)
{
    fake->active = false;
    LoginSession session(client);
    std::vector<bool> told;
    session.onActiveChanged = [&](bool a) { told.push_back(a); };
    EXPECT_TRUE(session.active()) << "not known yet: as without logind";
    ASSERT_TRUE(waitFor([&] { return !session.active(); }));
    EXPECT_EQ(fake->lookups, 1);

    fake->setActive(true);
    ASSERT_TRUE(waitFor([&] { return session.active(); }));
    fake->setActive(false);
    ASSERT_TRUE(waitFor([&] { return !session.active(); }));
    EXPECT_EQ(told, (std::vector<bool>{ false, true, false }));
}

TEST_F(LoginSessionTest, WithoutLogindTheSessionStaysActive)
{
    service.unregisterService(logind);
    LoginSession session(client);
    bool told = false;
    session.onActiveChanged = [&](bool) { told = true; };
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(session.active());
    EXPECT_FALSE(told);
}

} // namespace
