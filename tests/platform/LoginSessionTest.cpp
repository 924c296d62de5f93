// Whether this login session is in front, as a fake logind on a private
// bus tells it.
#include "platform/input/LoginSession.h"

#include "PrivateBus.h"

#include <QDBusArgument>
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

const QString userPath = QStringLiteral("/org/freedesktop/login1/user/_1000");

// logind as a process started by the desktop sees it: in a systemd user
// unit, outside any session, so GetSessionByPID finds none. The session
// "37" is the user's display session; the test sets its Active.
class FakeLogind : public QDBusVirtualObject
{
public:
    explicit FakeLogind(QDBusConnection bus)
        : bus_(std::move(bus))
    { }

    bool active = true;
    bool knowsAuto = true; // logind before "auto" answers only by id
    bool displaySession = true; // the user has a graphical session
    int lookups = 0;

    bool locked = false;

    void setActive(bool now)
    {
        active = now;
        changed({ { QStringLiteral("Active"), now } });
    }
    void setLocked(bool now)
    {
        locked = now;
        changed({ { QStringLiteral("LockedHint"), now } });
    }
    void changed(const QVariantMap &properties)
    {
        QDBusMessage changed = QDBusMessage::createSignal(
            sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"));
        changed << sessionInterface << properties << QStringList();
        bus_.send(changed);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        const QString first = message.arguments().value(0).toString();
        const QString second = message.arguments().value(1).toString();
        if (member == QLatin1String("GetSession")
            && (first == QLatin1String("37") || (knowsAuto && first == QLatin1String("auto")))
            && displaySession) {
            ++lookups;
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath))));
            return true;
        }
        if (member == QLatin1String("GetUser")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(userPath))));
            return true;
        }
        if (member == QLatin1String("Get") && message.path() == userPath
            && second == QLatin1String("Display")) {
            ++lookups;
            QDBusArgument display;
            display.beginStructure();
            display << (displaySession ? QStringLiteral("37") : QString())
                    << QDBusObjectPath(displaySession ? sessionPath : QStringLiteral("/"));
            display.endStructure();
            connection.send(
                message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(display)))));
            return true;
        }
        if (member == QLatin1String("GetAll") && message.path() == sessionPath
            && first == sessionInterface) {
            connection.send(message.createReply(QVariantMap{
                { QStringLiteral("Active"), active }, { QStringLiteral("LockedHint"), locked } }));
            return true;
        }
        // GetSessionByPID among them: no session holds this process.
        connection.send(message.createErrorReply(
            QStringLiteral("org.freedesktop.login1.NoSuchSession"), member));
        return true;
    }

private:
    QDBusConnection bus_;
};

// Without XDG_SESSION_ID unless a test sets it, as gnome-session starts
// programs.
class LoginSessionTest : public PlayedServiceTest<FakeLogind>
{
protected:
    LoginSessionTest()
        : PlayedServiceTest(logind, QStringLiteral("/org/freedesktop/login1"))
        , saved_(qgetenv("XDG_SESSION_ID"))
        , had_(qEnvironmentVariableIsSet("XDG_SESSION_ID"))
    {
        qunsetenv("XDG_SESSION_ID");
    }
    ~LoginSessionTest() override
    {
        if (had_)
            qputenv("XDG_SESSION_ID", saved_);
        else
            qunsetenv("XDG_SESSION_ID");
    }

private:
    QByteArray saved_;
    bool had_;
};

TEST_F(LoginSessionTest, FollowsTheSessionsActiveProperty)
{
    const struct
    {
        const char *name;
        const char *sessionId; // XDG_SESSION_ID, or none
        bool knowsAuto;
    } rows[] = {
        { "no_session_id_found_as_auto", nullptr, true },
        { "no_session_id_and_no_auto_found_as_the_display_session", nullptr, false },
        { "session_id_given", "37", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.sessionId)
            qputenv("XDG_SESSION_ID", row.sessionId);
        else
            qunsetenv("XDG_SESSION_ID");
        fake->knowsAuto = row.knowsAuto;
        fake->lookups = 0;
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
}

// The lock screen sets the session's LockedHint: locked as the session is
// found, and as it locks and unlocks after.
TEST_F(LoginSessionTest, FollowsTheSessionsLockedHint)
{
    fake->locked = true;
    LoginSession session(client);
    std::vector<bool> told;
    session.onLockedChanged = [&](bool locked) { told.push_back(locked); };
    EXPECT_FALSE(session.locked()) << "not known yet: as without logind";
    ASSERT_TRUE(waitFor([&] { return session.locked(); }));
    EXPECT_TRUE(session.active());
    fake->setLocked(false);
    ASSERT_TRUE(waitFor([&] { return !session.locked(); }));
    fake->setLocked(true);
    ASSERT_TRUE(waitFor([&] { return session.locked(); }));
    EXPECT_EQ(told, (std::vector<bool>{ true, false, true }));
    EXPECT_TRUE(session.active());
}

// Over ssh, say: no session of this process and no display session.
TEST_F(LoginSessionTest, WithoutAnySessionTheSessionStaysActive)
{
    fake->displaySession = false;
    fake->active = false;
    LoginSession session(client);
    bool told = false;
    session.onActiveChanged = [&](bool) { told = true; };
    waitFor([] { return false; }, 300);
    EXPECT_TRUE(session.active());
    EXPECT_FALSE(told);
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
