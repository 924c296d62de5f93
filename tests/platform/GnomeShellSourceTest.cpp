// The helper's side of its GNOME Shell extension against a shell the test
// plays on a private bus: turning the extension on once, taking calls only
// from the shell's connection, and falling back when the shell stops it or
// goes. The extension itself runs in a real shell in
// tests/desktops/gnome_extension_test.py.
#include "platform/wayland/gnome/GnomeShellSource.h"
#include "platform/wayland/gnome/ShellExtensionWatch.h"

#include "ClickPath.h"
#include "PrivateBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace {

const QString shellName = QStringLiteral("org.gnome.Shell");
const QString extensions = QStringLiteral("org.gnome.Shell.Extensions");
const QString uuid = QString::fromLatin1(ShellExtensionSetup::uuid);
constexpr quint32 intervalUs = 8333;

class FakeShell : public QDBusVirtualObject
{
public:
    explicit FakeShell(QDBusConnection bus)
        : bus_(std::move(bus))
    { }

    int state = 2; // INACTIVE; 0: the shell does not know it
    bool userExtensions = true;
    int enables = 0;
    // How long after answering EnableExtension the shell turns it on: a
    // real one acts on its own settings' change later.
    int enableAfterMs = 0;
    bool enableTakes = true; // false: as with a locked setting

    // As GNOME Shell says a person turned every user extension off or on.
    void setUserExtensions(bool on)
    {
        userExtensions = on;
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/gnome/Shell"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        changed << extensions << QVariantMap{ { QStringLiteral("UserExtensionsEnabled"), on } }
                << QStringList();
        bus_.send(changed);
    }

    void setState(int now)
    {
        state = now;
        QDBusMessage changed = QDBusMessage::createSignal(
            QStringLiteral("/org/gnome/Shell"), extensions, QStringLiteral("ExtensionStateChanged"));
        changed << uuid << info();
        bus_.send(changed);
    }

    QVariantMap info() const
    {
        if (state == 0)
            return {};
        return { { QStringLiteral("uuid"), uuid }, { QStringLiteral("state"), double(state) } };
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("GetAll")) {
            connection.send(message.createReply(QVariantMap{
                { QStringLiteral("ShellVersion"), QStringLiteral("48.7") },
                { QStringLiteral("UserExtensionsEnabled"), userExtensions } }));
        } else if (member == QLatin1String("GetExtensionInfo")) {
            connection.send(message.createReply(info()));
        } else if (member == QLatin1String("EnableExtension")) {
            ++enables;
            connection.send(message.createReply(true));
            if (!enableTakes) {
                setState(state);
            } else if (enableAfterMs == 0) {
                setState(1);
            } else {
                // Said to be off on the way, as GNOME Shell 48 did.
                setState(state);
                QTimer::singleShot(enableAfterMs, [this] { setState(1); });
            }
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
        }
        return true;
    }

private:
    QDBusConnection bus_;
};

class GnomeShellSourceTest : public PlayedServiceTest<FakeShell>
{
protected:
    GnomeShellSourceTest()
        : PlayedServiceTest(shellName, QStringLiteral("/org/gnome/Shell"))
    {
        QStandardPaths::setTestModeEnabled(true);
        QSettings().clear();
    }
    ~GnomeShellSourceTest() override { QSettings().clear(); }

    // A call to the helper's pointer interface from `from`, its answer
    // waited for.
    static QDBusMessage call(
        const QDBusConnection &from, const QString &method, const QVariantList &args)
    {
        return QDBusConnection(from).call(message(method, args), QDBus::BlockWithGui, 2000);
    }
    // A call as the extension makes it, wanting no answer.
    static void send(const QDBusConnection &from, const QString &method, const QVariantList &args)
    {
        QDBusConnection(from).send(message(method, args));
    }
    static QDBusMessage message(const QString &method, const QVariantList &args)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QLatin1String(GnomeShellCallee::service), QLatin1String(GnomeShellCallee::path),
            QLatin1String(GnomeShellCallee::interface), method);
        message.setArguments(args);
        return message;
    }

    // Serving, once the shell has turned the extension on.
    void serve(GnomeShellSource &source)
    {
        source.start();
        ASSERT_TRUE(waitFor([&] { return source.serving(); }));
        EXPECT_EQ(source.status().access, PositionAccess::Asking);
    }
};

TEST_F(GnomeShellSourceTest, TurnsItOnOnceAndHearsOnlyTheShell)
{
    // Still off for a moment after the shell's answer: that is not a
    // person's choice.
    fake->enableAfterMs = 300;
    GnomeShellSource source(client, intervalUs);
    serve(source);
    EXPECT_EQ(fake->enables, 1);
    EXPECT_TRUE(source.status().unavailable.isEmpty()) << qPrintable(source.status().unavailable);

    const QDBusMessage wanted = call(service, QStringLiteral("Wanted"), {});
    EXPECT_EQ(wanted.arguments(), (QVariantList{ true, uint(intervalUs) }));
    send(service, QStringLiteral("Moved"), { 1500.5, 20.0, qlonglong(7000123) });
    ASSERT_TRUE(waitFor([&] { return source.latest().has_value(); }));
    EXPECT_EQ(source.latest()->x, 1500.5);
    EXPECT_EQ(source.latest()->at, 7.000123);
    EXPECT_EQ(source.status(), (PositionSource::Status{ PositionAccess::Granted, {} }));

    // Anyone else is refused, and changes nothing.
    QDBusConnection other = bus.connect(QStringLiteral("other"));
    for (const QString &method : { QStringLiteral("Wanted"), QStringLiteral("Moved") }) {
        const QVariantList args = method == QLatin1String("Moved")
            ? QVariantList{ 1.0, 1.0, qlonglong(9000000) }
            : QVariantList{};
        const QDBusMessage reply = call(other, method, args);
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"))
            << qPrintable(method);
    }
    waitFor([] { return false; }, 100);
    EXPECT_EQ(source.latest()->x, 1500.5);
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));

    // Stopped: the extension is told, the name is let go.
    source.stop();
    EXPECT_FALSE(source.serving());
    EXPECT_FALSE(source.latest());
    EXPECT_EQ(source.status().access, PositionAccess::NotAsked);
    EXPECT_FALSE(client.interface()->isServiceRegistered(QLatin1String(GnomeShellCallee::service)));

    // A second start finds it on: nothing to turn on again.
    serve(source);
    EXPECT_EQ(fake->enables, 1);
}

// Before any recording the helper follows what the shell says of its
// extension, asking nothing of it: whether the first recording will be
// served by it or the extension is known not to serve.
TEST_F(GnomeShellSourceTest, TheWatchFollowsWhatTheShellSays)
{
    using ShellExtensionSetup::Step;
    ShellExtensionWatch watch(client);
    const auto step = [&] {
        return watch.facts() ? std::optional(ShellExtensionSetup::decide(*watch.facts()).step)
                             : std::nullopt;
    };
    // Never turned on yet: the first recording turns it on.
    ASSERT_TRUE(waitFor([&] { return step() == Step::Enable; })) << int(step().value_or(Step::Wait));
    EXPECT_EQ(watch.facts()->shellMajor, 48);
    fake->setState(1);
    EXPECT_TRUE(waitFor([&] { return step() == Step::Serve; }));
    fake->setUserExtensions(false);
    EXPECT_TRUE(waitFor([&] { return step() == Step::Fallback; }));
    fake->setUserExtensions(true);
    EXPECT_TRUE(waitFor([&] { return step() == Step::Serve; }));
    // Seen on once, then turned off: a person's choice, the devices serve.
    QSettings().setValue(QLatin1String(ShellExtensionSetup::enabledKey), true);
    fake->setState(2);
    EXPECT_TRUE(waitFor([&] { return step() == Step::Fallback; }));
    EXPECT_EQ(fake->enables, 0);
}

// Enabling that never takes blames nobody and is tried again at the next
// recording; only the shell saying it is on makes a later "off" a
// person's choice.
TEST_F(GnomeShellSourceTest, OffIsAPersonsChoiceOnlyOnceTheShellSaidOn)
{
    fake->enableTakes = false;
    {
        GnomeShellSource source(client, intervalUs);
        source.start();
        ASSERT_TRUE(waitFor([&] { return !source.status().unavailable.isEmpty(); },
            2 * GnomeShellSource::answerMs));
        EXPECT_TRUE(source.status().unavailable.contains(QStringLiteral("GNOME Shell didn’t turn on")))
            << qPrintable(source.status().unavailable);
        EXPECT_EQ(fake->enables, 1);
    }
    fake->enableTakes = true;
    GnomeShellSource source(client, intervalUs);
    serve(source);
    EXPECT_EQ(fake->enables, 2) << "asked again, not taken for a person's choice";
    source.stop();
    fake->setState(2);
    source.start();
    ASSERT_TRUE(waitFor([&] { return !source.status().unavailable.isEmpty(); }));
    EXPECT_TRUE(source.status().unavailable.contains(QStringLiteral("is turned off")))
        << qPrintable(source.status().unavailable);
    EXPECT_EQ(fake->enables, 2);
}

// Presses and releases as the extension sends them, with their own points
// and times; only the shell is heard, and a button held when the clicks
// stop is released once.
TEST_F(GnomeShellSourceTest, ClicksAsTheShellGivesThem)
{
    fake->state = 1;
    GnomeShellSource source(client, intervalUs);
    std::vector<ClickSource::Click> clicks;
    source.onClick = [&](const ClickSource::Click &c) { clicks.push_back(c); };
    serve(source);
    source.startClicks();
    const auto clicked = [&](bool pressed, int button, uint code, double x, double y, qlonglong us) {
        send(service, QStringLiteral("Clicked"), { pressed, button, code, x, y, us });
    };
    constexpr uint left = 0x110, right = 0x111, side = 0x113;
    clicked(false, 1, left, 5, 5, 1000000); // pressed before the helper asked
    clicked(true, 1, left, 1500.5, 20.25, 2000123);
    clicked(true, 1, left, 1500.5, 20.25, 2000124); // no transition of its own
    clicked(false, 1, left, 1501, 21, 2050000);
    clicked(true, 3, right, 10, 11, 2100000);
    clicked(false, 3, right, 10, 11, 2100500);
    clicked(true, 8, side, 12, 13, 2200000);
    clicked(false, 8, side, 12, 13, 2200001);
    clicked(true, 1, 0, 300, 400, 2300000); // a touch
    clicked(false, 1, 0, 300, 400, 2350000);
    clicked(true, 1, left, 7, 8, 2400000);
    ASSERT_TRUE(waitFor([&] { return clicks.size() == 9; }));
    using K = PointerEvent::Kind;
    const std::vector<std::tuple<K, qint64, double, double, double>> want = {
        { K::Down, 0, 2000.123, 1500.5, 20.25 }, { K::Up, 0, 2050, 1501, 21 },
        { K::Down, 1, 2100, 10, 11 }, { K::Up, 1, 2100.5, 10, 11 },
        { K::Down, 3, 2200, 12, 13 }, { K::Up, 3, 2200.001, 12, 13 },
        { K::Down, 0, 2300, 300, 400 }, { K::Up, 0, 2350, 300, 400 },
        { K::Down, 0, 2400, 7, 8 },
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto &[kind, button, t, x, y] = want[i];
        EXPECT_EQ(clicks[i].kind, kind) << i;
        EXPECT_EQ(clicks[i].button, button) << i;
        EXPECT_DOUBLE_EQ(clicks[i].t, t) << i;
        ASSERT_TRUE(clicks[i].at) << i;
        EXPECT_EQ(clicks[i].at->x, x) << i;
        EXPECT_EQ(clicks[i].at->y, y) << i;
    }
    EXPECT_EQ(source.heldButtons(), 1u);

    QDBusConnection other = bus.connect(QStringLiteral("other"));
    const QDBusMessage reply = call(other, QStringLiteral("Clicked"),
        { false, 1, left, 1.0, 1.0, qlonglong(2500000) });
    EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    waitFor([] { return false; }, 100);
    EXPECT_EQ(clicks.size(), 9u);

    source.stopClicks();
    ASSERT_EQ(clicks.size(), 10u);
    EXPECT_EQ(clicks[9].kind, K::Up);
    EXPECT_EQ(clicks[9].button, 0);
    EXPECT_FALSE(clicks[9].at) << "released where the pointer is";
    EXPECT_EQ(source.heldButtons(), 0u);
    clicked(true, 3, right, 1, 1, 2600000);
    waitFor([] { return false; }, 100);
    EXPECT_EQ(clicks.size(), 10u) << "nothing once the clicks stopped";
}

TEST_F(GnomeShellSourceTest, FallsBackWhenTheShellStopsItOrGoes)
{
    struct Row
    {
        const char *name;
        std::function<void(FakeShell &, QDBusConnection &)> happen;
        const char *reasonHas;
    };
    const Row rows[] = {
        { "turned_off", [](FakeShell &shell, QDBusConnection &) { shell.setState(2); },
            "was turned off" },
        { "failed", [](FakeShell &shell, QDBusConnection &) { shell.setState(3); },
            "stopped with an error" },
        { "shell_gone",
            [](FakeShell &, QDBusConnection &bus) { bus.unregisterService(shellName); },
            "GNOME Shell restarted" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake->state = 1;
        service.registerService(shellName);
        GnomeShellSource source(client, intervalUs);
        serve(source);
        row.happen(*fake, service);
        ASSERT_TRUE(waitFor([&] { return !source.status().unavailable.isEmpty(); }));
        EXPECT_TRUE(source.status().unavailable.contains(QLatin1String(row.reasonHas)))
            << qPrintable(source.status().unavailable);
        EXPECT_FALSE(source.serving());
        EXPECT_TRUE(waitFor([&] {
            return !client.interface()->isServiceRegistered(QLatin1String(GnomeShellCallee::service));
        }));
    }
}

TEST_F(GnomeShellSourceTest, APersonsChoiceAndAMissingLoginAreSaid)
{
    const QString installed = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/gnome-shell/extensions/") + uuid;
    struct Row
    {
        const char *name;
        int state;
        bool userExtensions;
        bool enabledBefore;
        bool installed;
        const char *reasonHas;
    };
    const Row rows[] = {
        { "turned_off_by_a_person", 2, true, true, true, "is turned off" },
        { "all_extensions_off", 2, false, false, true, "extensions are turned off" },
        { "installed_since_login", 0, true, false, true, "Log out and back in once" },
        { "not_installed", 0, true, false, false, "isn’t installed" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake->state = row.state;
        fake->userExtensions = row.userExtensions;
        fake->enables = 0;
        QSettings().setValue(QStringLiteral("gnomeShellExtensionEnabled"), row.enabledBefore);
        QDir(installed).removeRecursively();
        if (row.installed) {
            ASSERT_TRUE(QDir().mkpath(installed));
            QFile metadata(installed + QStringLiteral("/metadata.json"));
            ASSERT_TRUE(metadata.open(QIODevice::WriteOnly));
        }
        GnomeShellSource source(client, intervalUs);
        source.start();
        ASSERT_TRUE(waitFor([&] { return !source.status().unavailable.isEmpty(); }));
        EXPECT_TRUE(source.status().unavailable.contains(QString::fromUtf8(row.reasonHas)))
            << qPrintable(source.status().unavailable);
        EXPECT_EQ(fake->enables, 0);
        EXPECT_FALSE(source.serving());
    }
    QDir(installed).removeRecursively();
}

// Clicks moving between the extension and the devices mid-recording, moved
// as the session moves them: the shell turning the extension off hands them
// to the devices; the extension, serving again, takes them back. Each way a
// click just before and one just after the move reach the page once each,
// and a press held across it (the forward button, which the pointer
// source's own checks do not cover) is released once, as the move happens.
TEST_F(GnomeShellSourceTest, MovingToTheDevicesAndBackLosesAndDoublesNothing)
{
    constexpr uint left = 0x110, right = 0x111, forward = 0x115;
    const auto clicked = [&](bool pressed, int button, uint code, double ms) {
        send(service, QStringLiteral("Clicked"),
            { pressed, button, code, 10.0, 20.0, qlonglong(std::llround(ms * 1000)) });
    };
    fake->state = 1;
    {
        SCOPED_TRACE("the shell to the devices");
        ClickPath path;
        const double t = path.start;
        GnomeShellSource shell(client, intervalUs);
        shell.onStatusChanged = [&] {
            if (!shell.status().unavailable.isEmpty())
                path.desktop.serveClicks(&path.desktop.devices());
        };
        serve(shell);
        path.desktop.serveClicks(&shell);
        path.source.start();
        EXPECT_FALSE(path.deviceOpen()) << "no device read where the shell serves";
        clicked(true, 1, left, t + 100);
        clicked(false, 1, left, t + 110);
        clicked(true, 9, forward, t + 200);
        ASSERT_TRUE(waitFor([&] { return path.sent.size() == 3; }));
        ASSERT_TRUE(path.move([&] { fake->setState(2); }, [&] { return path.deviceOpen(); }));
        // The devices opened with the button held: libinput reports no
        // release of it.
        path.devices.send(QStringLiteral("event3"), Recorded().release(BTN_FORWARD, path.after));
        path.deviceClick(BTN_RIGHT, path.after + 100);
        path.expectOneOfEachAcrossTheMove();
        shell.onStatusChanged = nullptr;
        path.desktop.serveClicks(nullptr);
    }
    {
        SCOPED_TRACE("the devices to the shell");
        fake->state = 1;
        ClickPath path;
        const double t = path.start;
        GnomeShellSource shell(client, intervalUs);
        serve(shell);
        path.desktop.serveClicks(&path.desktop.devices());
        path.source.start();
        path.deviceClick(BTN_LEFT, t + 100);
        path.devices.send(QStringLiteral("event3"), Recorded().press(BTN_FORWARD, t + 200));
        ASSERT_TRUE(waitFor([&] { return path.sent.size() == 3; }));
        path.move([&] { path.desktop.serveClicks(&shell); });
        EXPECT_FALSE(path.deviceOpen());
        // The shell's report of the release: a press the helper did not take
        // from it.
        clicked(false, 9, forward, path.after);
        clicked(true, 3, right, path.after + 100);
        clicked(false, 3, right, path.after + 110);
        path.expectOneOfEachAcrossTheMove();
        path.desktop.serveClicks(nullptr);
    }
}

} // namespace
