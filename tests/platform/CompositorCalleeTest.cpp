// A D-Bus object of the helper's that only the owner of a compositor's bus
// name may call, on a private bus with three connections: the helper's,
// the compositor's and another program's.
#include "platform/wayland/CompositorCallee.h"

#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <gtest/gtest.h>

namespace {

class Receiver : public CompositorCallee
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "example.vorn.Test")
public:
    using CompositorCallee::CompositorCallee;
    QList<int> heard;

public Q_SLOTS:
    void Tell(int value)
    {
        if (!fromOwner())
            return;
        heard << value;
    }
};

class CompositorCalleeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon to run a private bus on";
        helper = bus.connect(QStringLiteral("helper"));
        compositor = bus.connect(QStringLiteral("compositor"));
        other = bus.connect(QStringLiteral("other"));
        ASSERT_TRUE(helper.isConnected() && compositor.isConnected() && other.isConnected());
        ASSERT_TRUE(compositor.registerService(QStringLiteral("org.kde.KWin")));
        receiver = std::make_unique<Receiver>(helper, QStringLiteral("org.kde.KWin"));
        QString error;
        ASSERT_TRUE(receiver->publish(QStringLiteral("example.vorn.Helper"),
            QStringLiteral("/Test"), error))
            << error.toStdString();
    }
    void TearDown() override
    {
        receiver.reset();
        for (const char *name : { "helper", "compositor", "other" })
            QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
    }

    // The error name the call got back; empty when it was answered.
    static QString call(const QDBusConnection &from, int value)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("example.vorn.Helper"),
            QStringLiteral("/Test"), QStringLiteral("example.vorn.Test"), QStringLiteral("Tell"));
        message << value;
        QDBusPendingCall pending = from.asyncCall(message);
        waitFor([&] { return pending.isFinished(); });
        EXPECT_TRUE(pending.isFinished());
        return pending.isError() ? pending.error().name() : QString();
    }

    PrivateBus bus;
    QDBusConnection helper{ QString() };
    QDBusConnection compositor{ QString() };
    QDBusConnection other{ QString() };
    std::unique_ptr<Receiver> receiver;
};

TEST_F(CompositorCalleeTest, OnlyTheNamesOwnerIsHeard)
{
    const QString denied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(call(other, 1), denied);
    EXPECT_EQ(call(compositor, 2), QString());
    EXPECT_EQ(call(other, 3), denied); // refused again, though logged once
    EXPECT_EQ(receiver->heard, QList<int>{ 2 });

    // The compositor goes and another program takes its name: the new
    // owner is heard, the old one no longer.
    ASSERT_TRUE(compositor.unregisterService(QStringLiteral("org.kde.KWin")));
    EXPECT_EQ(call(compositor, 4), denied);
    ASSERT_TRUE(other.registerService(QStringLiteral("org.kde.KWin")));
    ASSERT_TRUE(waitFor([&] { return receiver->ownerConnection() == other.baseService(); }));
    EXPECT_EQ(call(other, 5), QString());
    EXPECT_EQ(call(compositor, 6), denied);
    EXPECT_EQ(receiver->heard, (QList<int>{ 2, 5 }));
}

// KWin's script and its plugin call the helper by one bus name, each
// through a callee of its own: the name stays while either is published.
TEST_F(CompositorCalleeTest, TheBusNameStaysWhileAnyCalleeHoldsIt)
{
    Receiver second(helper, QStringLiteral("org.kde.KWin"));
    QString error;
    ASSERT_TRUE(second.publish(QStringLiteral("example.vorn.Helper"), QStringLiteral("/Second"), error))
        << error.toStdString();
    const auto owned = [&] {
        return helper.interface()->serviceOwner(QStringLiteral("example.vorn.Helper")).value()
            == helper.baseService();
    };
    receiver->unpublish();
    EXPECT_TRUE(owned());
    EXPECT_EQ(call(compositor, 1), QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
    second.unpublish();
    EXPECT_FALSE(owned());
    ASSERT_TRUE(receiver->publish(QStringLiteral("example.vorn.Helper"), QStringLiteral("/Test"), error));
    EXPECT_TRUE(owned());
}

} // namespace

#include "CompositorCalleeTest.moc"
