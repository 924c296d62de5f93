// KDE Plasma's settings for each device, as a fake KWin on a private bus
// exports them, with kcminputrc where KWin does not know the device.
#include "platform/input/InputSettings.h"

#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace {

const QString kwinDevices = QStringLiteral("/org/kde/KWin/InputDevice");

// KWin's device event5, a touchpad whose tapping the test sets, or once
// `mouse` is set a left-handed mouse plugged in at the same node. It answers
// from a thread of its own, once `held` lets it.
class FakeKWin : public QDBusVirtualObject
{
public:
    explicit FakeKWin(QDBusConnection) { }

    std::atomic<bool> tapping{ true };
    std::atomic<bool> mouse{ false };
    std::atomic<bool> held{ false };
    std::atomic<int> asked{ 0 }; // GetAll calls, of any device

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QLatin1String("GetAll"))
            ++asked;
        if (message.member() == QLatin1String("GetAll")
            && message.path() == kwinDevices + QStringLiteral("/event5")
            && message.arguments().value(0).toString() == QLatin1String("org.kde.KWin.InputDevice")) {
            while (held)
                QThread::msleep(1);
            if (mouse) {
                const QVariantMap properties{ { QStringLiteral("name"), QStringLiteral("Mouse") },
                    { QStringLiteral("touchpad"), false }, { QStringLiteral("leftHanded"), true },
                    { QStringLiteral("enabled"), true } };
                connection.send(message.createReply(QVariant::fromValue(properties)));
                return true;
            }
            const QVariantMap properties{ { QStringLiteral("name"), QStringLiteral("Pad") },
                { QStringLiteral("touchpad"), true }, { QStringLiteral("tapToClick"), bool(tapping) },
                { QStringLiteral("clickMethodAreas"), false },
                { QStringLiteral("clickMethodClickfinger"), true }, { QStringLiteral("leftHanded"), false },
                { QStringLiteral("enabled"), true } };
            connection.send(message.createReply(QVariant::fromValue(properties)));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownObject, message.path()));
        return true;
    }
};

class KWinDevicesTest : public PlayedServiceTest<FakeKWin>
{
protected:
    KWinDevicesTest()
        : PlayedServiceTest(QStringLiteral("org.kde.KWin"), kwinDevices)
    { }
    void SetUp() override
    {
        PlayedServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        thread.start();
        fake->moveToThread(&thread);
    }
    void TearDown() override
    {
        thread.quit();
        thread.wait();
        PlayedServiceTest::TearDown();
    }
    QThread thread;
};

void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path + QStringLiteral(".new"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QFile::remove(path);
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".new"), path));
}

TEST_F(KWinDevicesTest, KWinsDevicesFirstFollowedThroughKcminputrc)
{
    QTemporaryDir config;
    const QByteArray home = qgetenv("XDG_CONFIG_HOME");
    const QByteArray dirs = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(config.filePath(QStringLiteral("none"))));
    const QString rc = config.filePath(QStringLiteral("kcminputrc"));
    writeFile(rc, "[Libinput][1][2][Pad]\nTapToClick=false\n");
    const auto settings = InputSettings::kde(client);
    qputenv("XDG_CONFIG_HOME", home);
    qputenv("XDG_CONFIG_DIRS", dirs);
    int changes = 0;
    settings->onChanged = [&] { ++changes; };

    // A device plugged in is opened with the file's settings while KWin is
    // asked, not waited for; its answer comes later and configures it again.
    PointerIdentity pad{ 1, 2, QStringLiteral("Pad"), true, QStringLiteral("event5") };
    fake->held = true;
    EXPECT_EQ(settings->of(pad).tapping, false) << "the file's, until KWin answers";
    ASSERT_TRUE(waitFor([&] { return fake->asked == 1; }));
    fake->held = false;
    ASSERT_TRUE(waitFor([&] { return changes == 1; })) << "KWin's answer is told";
    const DeviceSettings now = settings->of(pad);
    EXPECT_EQ(now.tapping, true) << "what KWin has set wins over the file";
    EXPECT_EQ(now.clickMethod, DeviceSettings::ClickMethod::Fingers);
    EXPECT_EQ(fake->asked, 1) << "and is kept";

    PointerIdentity unknown = pad;
    unknown.node = QStringLiteral("event6");
    EXPECT_EQ(settings->of(unknown).tapping, false) << "a device KWin does not export: the file";
    ASSERT_TRUE(waitFor([&] { return fake->asked == 2; }));
    EXPECT_EQ(settings->of(unknown).tapping, false);
    EXPECT_EQ(changes, 1) << "no answer changes nothing";

    // Turned off in System Settings: KWin sets it and writes the file.
    fake->tapping = false;
    writeFile(rc, "[Libinput][1][2][Pad]\nTapToClick=false\n\n[Libinput][3][4][Other]\nTapToClick=true\n");
    ASSERT_TRUE(waitFor([&] { return settings->of(pad).tapping == false; }));
    // (KConfig's replacement of the file can be seen in two steps.)
    EXPECT_TRUE(waitFor([&] { return fake->asked >= 4; })) << "each device asked again";
    // Changed in the file alone: a device KWin does not export follows it.
    writeFile(rc, "[Libinput][1][2][Pad]\nTapToClick=true\n");
    ASSERT_TRUE(waitFor([&] { return settings->of(unknown).tapping == true; }));
}

// Another device at a node KWin was asked about before (a replug, a dock,
// a Bluetooth mouse reconnecting) gets its own settings from KWin, not the
// old device's; a device gone is forgotten.
TEST_F(KWinDevicesTest, AnotherDeviceAtTheSameNodeIsAskedAbout)
{
    const struct
    {
        const char *name;
        bool forgotten; // the touchpad's removal was seen
    } rows[] = { { "after_the_first_was_unplugged", true }, { "its_removal_unseen", false } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fake->mouse = false;
        fake->asked = 0;
        const auto settings = InputSettings::kde(client);
        int changes = 0;
        settings->onChanged = [&] { ++changes; };
        const PointerIdentity pad{ 1, 2, QStringLiteral("Pad"), true, QStringLiteral("event5") };
        settings->of(pad);
        ASSERT_TRUE(waitFor([&] { return changes == 1; }));
        EXPECT_EQ(settings->of(pad).tapping, true);
        EXPECT_EQ(settings->of(pad).leftHanded, false);

        if (row.forgotten)
            settings->forget(pad);
        fake->mouse = true;
        const PointerIdentity mouse{ 3, 4, QStringLiteral("Mouse"), false, QStringLiteral("event5") };
        settings->of(mouse);
        ASSERT_TRUE(waitFor([&] { return fake->asked == 2; })) << "KWin asked about the new device";
        ASSERT_TRUE(waitFor([&] { return settings->of(mouse).leftHanded == true; }));
        EXPECT_FALSE(settings->of(mouse).tapping.has_value());
    }
}

} // namespace
