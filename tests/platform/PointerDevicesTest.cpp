#include "platform/input/PointerDevices.h"
#include "EvdevInput.h"
#include "WaitFor.h"
#include "FakeDevices.h"
#include "FakeInput.h"
#include "FakeDesktop.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/WaylandPointerDesktop.h"
#include "platform/linux/Uptime.h"
#include "pointer/PointerSource.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Button
{
    PointerEvent::Kind kind;
    qint64 button;
    double t;
    bool operator==(const Button &o) const { return kind == o.kind && button == o.button && t == o.t; }
};

void PrintTo(const Button &b, std::ostream *os)
{
    *os << (b.kind == PointerEvent::Kind::Down ? "down " : "up ") << b.button << " at " << b.t;
}


TEST(PointerDevices, OnlyPointerNodesAreOpenedAndOnlyWhileRunning)
{
    Devices devices;
    devices.add(QStringLiteral("event0"), keyboard);
    devices.add(QStringLiteral("event1"), mouse);
    devices.add(QStringLiteral("event2"), touchpad);
    devices.add(QStringLiteral("event3"), keyboardWithPad);
    devices.add(QStringLiteral("event4"), powerButton);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());

    const PointerDevices::Summary probed = set.probe();
    EXPECT_EQ(probed.pointers, 2);
    EXPECT_EQ(probed.open, 2);
    EXPECT_EQ(probed.typing, 1);
    EXPECT_TRUE(probed.touchpad);
    EXPECT_TRUE(devices.opened.empty()) << "a probe opens nothing";

    set.start();
    EXPECT_EQ(std::set<QString>(devices.opened.begin(), devices.opened.end()),
        (std::set<QString>{ QStringLiteral("event1"), QStringLiteral("event2") }));
    EXPECT_EQ(set.summary(), probed);
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::TouchpadDefaults);
    // With the desktop's settings known the touchpad is configured as the
    // desktop has it: nothing to say.
    set.setSettings(std::make_shared<Settings>());
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::Granted);
    EXPECT_EQ(clickAccessOf(set.probe()), ClickAccess::Granted);
    set.stop();
    EXPECT_TRUE(devices.open.empty());
}

TEST(PointerDevices, RefusalAndAKeyboardsPadAreToldApartFromNoDevices)
{
    Devices devices;
    devices.add(QStringLiteral("event0"), keyboard);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    set.start();
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::NoDevices);
    EXPECT_EQ(clickAccessOf(set.probe()), ClickAccess::NoDevices);
    set.stop();

    devices.add(QStringLiteral("event3"), keyboardWithPad);
    EXPECT_EQ(clickAccessOf(set.probe()), ClickAccess::OnlyWithKeyboard);
    set.start();
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::OnlyWithKeyboard);
    EXPECT_TRUE(devices.opened.empty()) << "a node that types is never opened";
    set.stop();

    devices.add(QStringLiteral("event5"), mouse);
    devices.denied = { QStringLiteral("event5") };
    EXPECT_EQ(clickAccessOf(set.probe()), ClickAccess::NoPermission);
    set.start();
    EXPECT_EQ(set.summary().denied, 1);
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::NoPermission);
    EXPECT_TRUE(devices.open.empty());
}

// Clicks are on while one pointer is read, but each one that is not is
// named, with why; and pointers that all failed to open are not "none".
TEST(PointerDevices, EachPointerNotReadIsNamedWithItsReason)
{
    using Reason = UnreadPointer::Reason;
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse, "Office Mouse");
    devices.add(QStringLiteral("event2"), keyboardWithPad, "Wireless Receiver");
    devices.add(QStringLiteral("event3"), mouse, "Spare Mouse");
    devices.add(QStringLiteral("event4"), mouse, "Broken Mouse");
    devices.add(QStringLiteral("event5"), mouse, "");
    devices.denied = { QStringLiteral("event3") };
    devices.broken = { QStringLiteral("event4"), QStringLiteral("event5") };
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());

    // A probe opens nothing, so it cannot know what fails to open.
    EXPECT_EQ(set.probe().unread,
        (std::vector<UnreadPointer>{ { QStringLiteral("Wireless Receiver"), Reason::Types },
            { QStringLiteral("Spare Mouse"), Reason::NoPermission } }));
    set.start();
    const std::vector<UnreadPointer> unread{ { QStringLiteral("Wireless Receiver"), Reason::Types },
        { QStringLiteral("Spare Mouse"), Reason::NoPermission },
        { QStringLiteral("Broken Mouse"), Reason::OpenFailed },
        { QStringLiteral("event5"), Reason::OpenFailed } };
    EXPECT_EQ(set.summary().unread, unread);
    EXPECT_EQ(clickStateOf(set.summary()), ClickState(ClickAccess::Granted, unread));
    set.stop();

    devices.unplug(QStringLiteral("event1"));
    devices.unplug(QStringLiteral("event2"));
    devices.unplug(QStringLiteral("event3"));
    set.start();
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::OpenFailed);
    EXPECT_EQ(set.summary().unread.size(), 2u);
    // Away, the session is the reason, not the devices.
    set.setSessionActive(false);
    EXPECT_EQ(clickStateOf(set.probe()), ClickState(ClickAccess::SessionInactive));
}

TEST(PointerDevices, DevicesAreFollowedAsTheyComeAndGo)
{
    Devices devices;
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    auto settings = std::make_shared<Settings>();
    set.setSettings(settings);
    int changes = 0;
    set.onChanged = [&] { ++changes; };
    std::vector<Button> seen;
    set.onButton = [&](PointerEvent::Kind kind, qint64 b, double t) { seen.push_back({ kind, b, t }); };
    set.start();
    EXPECT_EQ(set.summary().pointers, 0);

    // The node appears before udev has granted access to it.
    devices.denied = { QStringLiteral("event7") };
    devices.add(QStringLiteral("event7"), mouse);
    ASSERT_TRUE(waitFor([&] { return set.summary().denied == 1; }));
    devices.denied.clear();
    QFile::setPermissions(devices.nodes() + QStringLiteral("/event7"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 1; }));
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::Granted);

    devices.send(QStringLiteral("event7"), Recorded().press(BTN_SIDE, 5000).release(BTN_SIDE, 5100));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<Button>{ { PointerEvent::Kind::Down, 3, 5000 }, { PointerEvent::Kind::Up, 3, 5100 } }));

    devices.unplug(QStringLiteral("event7"));
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 0; }));
    EXPECT_TRUE(devices.open.empty());
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::NoDevices);
    EXPECT_GE(changes, 3);
    EXPECT_EQ(seen.size(), 2u) << "nothing held, nothing released";
    // Another device may come at its node: the desktop's settings learnt
    // for this one are dropped.
    EXPECT_EQ(settings->forgotten, (std::vector<QString>{ QStringLiteral("event7") }));
}

// However a device stops being read with a button held, the page is not
// left with a press that never ends: the release goes out at once, stamped
// now, unless another device still holds the button.
TEST(PointerDevices, APressIsNeverLeftOpen)
{
    using K = PointerEvent::Kind;
    struct Row
    {
        const char *name;
        std::function<void(Devices &, PointerDevices &)> end;
        bool atOnce; // reported inside the call that ends the device
    };
    const QString event1 = QStringLiteral("event1");
    const Row rows[] = {
        { "session_switched", [](Devices &, PointerDevices &set) { set.setSessionActive(false); }, true },
        { "unplugged", [&](Devices &d, PointerDevices &) { d.unplug(event1); }, false },
        { "descriptor_ended", [&](Devices &d, PointerDevices &) { d.vanish(event1); }, false },
        { "read_access_taken",
            [&](Devices &d, PointerDevices &) {
                d.denied = { event1 };
                QFile::setPermissions(d.nodes() + u'/' + event1, QFile::WriteOwner);
            },
            false },
    };
    for (const Row &row : rows) {
        Devices devices;
        devices.add(event1, mouse);
        devices.add(QStringLiteral("event2"), mouse);
        PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
        std::vector<Button> seen;
        set.onButton = [&](K kind, qint64 b, double t) { seen.push_back({ kind, b, t }); };
        set.start();
        // Both hold the middle button; only event1 holds the primary and a
        // side button.
        devices.send(event1, Recorded().press(BTN_LEFT, 10).press(BTN_MIDDLE, 11).press(BTN_SIDE, 12));
        devices.send(QStringLiteral("event2"), Recorded().press(BTN_MIDDLE, 13));
        ASSERT_TRUE(waitFor([&] { return seen.size() == 3; })) << row.name;
        EXPECT_EQ(set.held(), 0b1101u) << row.name;

        const double before = Uptime::seconds() * 1000;
        row.end(devices, set);
        // A session switch closes both: the middle button goes too.
        const std::vector<qint64> released = row.atOnce ? std::vector<qint64>{ 0, 3, 2 }
                                                        : std::vector<qint64>{ 0, 3 };
        if (row.atOnce) {
            EXPECT_EQ(seen.size(), 3 + released.size()) << row.name << ": inside the call";
        } else {
            ASSERT_TRUE(waitFor([&] { return seen.size() == 3 + released.size(); })) << row.name;
        }
        const double after = Uptime::seconds() * 1000;
        waitFor([] { return false; }, 50);
        ASSERT_EQ(seen.size(), 3 + released.size()) << row.name;
        for (std::size_t i = 0; i < released.size(); ++i) {
            const Button &up = seen[3 + i];
            EXPECT_EQ(up.kind, K::Up) << row.name;
            EXPECT_EQ(up.button, released[i]) << row.name;
            EXPECT_GE(up.t, before) << row.name;
            EXPECT_LE(up.t, after) << row.name;
        }
        EXPECT_EQ(set.held(), row.atOnce ? 0u : 0b100u) << row.name;
        EXPECT_EQ(set.summary().open, row.atOnce ? 0 : 1) << row.name;
    }
}

TEST(PointerDevices, ButtonsOfAllDevicesMergeAsOneSeat)
{
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse, "Mouse");
    devices.add(QStringLiteral("event2"), touchpad, "Pad");
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    std::vector<Button> seen;
    set.onButton = [&](PointerEvent::Kind kind, qint64 b, double t) { seen.push_back({ kind, b, t }); };
    set.start();

    using K = PointerEvent::Kind;
    devices.send(QStringLiteral("event1"), Recorded().press(BTN_RIGHT, 100));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    devices.send(QStringLiteral("event2"), Recorded().press(BTN_LEFT, 110));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(set.held(), 0b11u);

    // The mouse's primary while the pad holds it: the seat's button does
    // not change, on the press nor on the mouse's release.
    devices.send(QStringLiteral("event1"), Recorded().press(BTN_LEFT, 120).release(BTN_RIGHT, 130));
    devices.send(QStringLiteral("event1"), Recorded().release(BTN_LEFT, 140));
    devices.send(QStringLiteral("event2"), Recorded().release(BTN_LEFT, 150).press(BTN_EXTRA, 160));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 5; }));
    waitFor([] { return false; }, 30);
    EXPECT_EQ(seen,
        (std::vector<Button>{ { K::Down, 1, 100 }, { K::Down, 0, 110 }, { K::Up, 1, 130 }, { K::Up, 0, 150 },
            { K::Down, 4, 160 } }));
    EXPECT_EQ(set.held(), 0b10000u) << "held is what was reported, not a device's key state";
}

// Each device is configured as the desktop has it when it opens, and again
// as soon as the desktop's settings change: the next click follows them.
TEST(PointerDevices, DevicesFollowTheDesktopsSettings)
{
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse, "Lefty");
    devices.add(QStringLiteral("event2"), touchpad, "Pad");
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    auto settings = std::make_shared<Settings>();
    bool tapping = true;
    settings->rule = [&](const PointerIdentity &device) {
        DeviceSettings s;
        s.leftHanded = device.name == QLatin1String("Lefty");
        if (device.touchpad) {
            s.tapping = tapping;
            s.clickMethod = DeviceSettings::ClickMethod::Fingers;
        }
        EXPECT_TRUE(device.node == QLatin1String("event1") || device.node == QLatin1String("event2"))
            << "KWin names the device by its node";
        return s;
    };
    set.setSettings(settings);
    set.start();
    ASSERT_EQ(devices.configured.size(), 2u);
    const DeviceSettings lefty = devices.configured[QStringLiteral("event1")];
    EXPECT_EQ(lefty.leftHanded, true);
    EXPECT_FALSE(lefty.tapping);
    const DeviceSettings pad = devices.configured[QStringLiteral("event2")];
    EXPECT_EQ(pad.leftHanded, false);
    EXPECT_EQ(pad.tapping, true);
    EXPECT_EQ(pad.clickMethod, DeviceSettings::ClickMethod::Fingers);

    tapping = false;
    settings->onChanged();
    EXPECT_EQ(devices.configured[QStringLiteral("event2")].tapping, false);

    // Back to libinput's defaults when the settings go.
    set.setSettings(nullptr);
    EXPECT_EQ(devices.configured[QStringLiteral("event2")], DeviceSettings());
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::TouchpadDefaults);
}

// On a switch to another session logind takes this user's access to the
// nodes away; an open descriptor would read on, the other user's presses.
TEST(PointerDevices, ANodeWhoseAccessIsTakenAwayIsClosedAndOpenedAgainWhenGiven)
{
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    std::vector<Button> seen;
    set.onButton = [&](PointerEvent::Kind kind, qint64 b, double t) {
        seen.push_back({ kind, b, t });
    };
    set.start();
    devices.send(QStringLiteral("event1"), Recorded().press(BTN_LEFT, 10).release(BTN_LEFT, 20));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));

    const QString node = devices.nodes() + QStringLiteral("/event1");
    devices.denied = { QStringLiteral("event1") };
    QFile::setPermissions(node, QFile::WriteOwner); // the ACL goes: inotify sees ATTRIB
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 0; }));
    EXPECT_TRUE(devices.open.empty()) << "no press can be read from a closed node";
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::NoPermission);

    devices.denied.clear();
    QFile::setPermissions(node, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 1; }));
    devices.send(QStringLiteral("event1"), Recorded().press(BTN_RIGHT, 30));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[2], (Button{ PointerEvent::Kind::Down, 1, 30 }));
}

TEST(PointerDevices, NothingIsOpenWhileAnotherSessionIsInFront)
{
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    int changes = 0;
    set.onChanged = [&] { ++changes; };
    set.start();
    ASSERT_EQ(devices.open.size(), 1u);
    const int before = changes;

    set.setSessionActive(false);
    EXPECT_TRUE(devices.open.empty());
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::SessionInactive);
    EXPECT_EQ(clickAccessOf(set.probe()), ClickAccess::SessionInactive);
    // A device plugged in meanwhile waits too.
    devices.add(QStringLiteral("event2"), mouse);
    waitFor([] { return false; }, 100);
    EXPECT_TRUE(devices.open.empty());
    EXPECT_EQ(set.held(), 0u);

    set.setSessionActive(true);
    EXPECT_EQ(devices.open.size(), 2u);
    EXPECT_EQ(clickAccessOf(set.summary()), ClickAccess::Granted);
    EXPECT_EQ(changes, before + 2);
}

// Forwarding a click may stop the source, and starting it again hands the
// closed descriptor's number to the reopened node: the rest of what was read
// from the closed one is never reported.
TEST(PointerDevices, StoppingInsideTheButtonHandlerEndsTheRead)
{
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), devices.input());
    std::vector<Button> seen;
    set.onButton = [&](PointerEvent::Kind kind, qint64 b, double t) {
        seen.push_back({ kind, b, t });
        if (seen.size() == 1) {
            set.stop();
            set.start();
        }
    };
    set.start();
    devices.send(QStringLiteral("event1"),
        Recorded().press(BTN_LEFT, 10).release(BTN_LEFT, 20).press(BTN_RIGHT, 30));
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    waitFor([] { return false; }, 50);
    EXPECT_EQ(seen, (std::vector<Button>{ { PointerEvent::Kind::Down, 0, 10 } }));
    EXPECT_EQ(devices.open.size(), 1u);
    EXPECT_EQ(set.summary().open, 1);

    // The reopened node reads on.
    devices.send(QStringLiteral("event1"), Recorded().press(BTN_MIDDLE, 40));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], (Button{ PointerEvent::Kind::Down, 2, 40 }));
}

// This process's threads and open descriptors, from /proc.
struct Held
{
    int threads = 0;
    int fds = 0;
    bool operator==(const Held &o) const { return threads == o.threads && fds == o.fds; }
};

void PrintTo(const Held &h, std::ostream *os)
{
    *os << h.threads << " threads, " << h.fds << " descriptors";
}

Held heldByThisProcess()
{
    Held held;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Threads:"))
                held.threads = line.mid(8).trimmed().toInt();
        }
    }
    held.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    return held;
}

// Each start makes the real libinput on a thread of its own with its
// descriptors; each stop must take them all away again, whether it comes
// from outside or from inside a handler that starts the devices again.
TEST(PointerDevices, StartsAndStopsLeaveNothingBehind)
{
    Devices none; // as where no mouse can be read
    PointerDevices real(none.nodes(), none.classes(), none.access(), PointerDevices::libinput);
    real.start();
    real.stop();
    const Held before = heldByThisProcess();
    for (int i = 0; i < 300; ++i) {
        real.start();
        real.stop();
    }
    EXPECT_EQ(heldByThisProcess(), before) << "after 300 starts and stops";

    // Stopped and started inside the button handler: the input read then
    // is freed once the handler is done, not at the next read.
    Devices devices;
    devices.add(QStringLiteral("event1"), mouse);
    PointerDevices set(devices.nodes(), devices.classes(), devices.access(), [&](const PointerDevices::NodeAccess &a) {
        return PointerInput::onThread([input = devices.input(), a] { return input(a); });
    });
    int presses = 0;
    set.onButton = [&](PointerEvent::Kind kind, qint64, double) {
        if (kind != PointerEvent::Kind::Down)
            return;
        ++presses;
        set.stop();
        set.start();
    };
    set.start();
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 1; }));
    const Held started = heldByThisProcess();
    for (int i = 1; i <= 20; ++i) {
        devices.send(QStringLiteral("event1"), Recorded().press(BTN_LEFT, i * 10));
        ASSERT_TRUE(waitFor([&] { return presses == i && set.summary().open == 1; }));
        ASSERT_TRUE(waitFor([&] { return heldByThisProcess() == started; }, 1000))
            << "after restart " << i << ": " << testing::PrintToString(heldByThisProcess())
            << ", " << testing::PrintToString(started) << " before";
    }
}

// As the helper runs it: the input on a thread of its own. A node slow to
// open (libinput waits for udev) holds up neither the caller nor the presses
// read after it; a refusal, a release queued by a configuration (no
// descriptor turns readable for it) and an unplug mid-press all arrive.
TEST(PointerDevices, OnItsOwnThreadTheCallerNeverWaitsForTheInput)
{
    using K = PointerEvent::Kind;
    Devices devices; // sysfs and the node folder only
    for (const char *name : { "event1", "event2", "event3" })
        devices.add(QString::fromLatin1(name), mouse);
    struct
    {
        std::mutex lock;
        std::condition_variable changed;
        bool go = false;
        bool timedOut = false;
        std::map<QString, int> writeEnds;
    } nodes;
    PointerDevices::NodeAccess access;
    access.open = [&](const QString &path) {
        const QString name = QFileInfo(path).fileName();
        std::unique_lock lock(nodes.lock);
        if (name == QLatin1String("event3"))
            return -EACCES;
        if (name == QLatin1String("event1"))
            nodes.timedOut = !nodes.changed.wait_for(lock, std::chrono::seconds(5), [&] { return nodes.go; });
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return -errno;
        nodes.writeEnds[name] = fds[1];
        return fds[0];
    };
    access.readable = [](const QString &) { return true; };
    access.close = [](int fd) { close(fd); };
    const auto writeEnd = [&](const char *name) {
        std::lock_guard lock(nodes.lock);
        return nodes.writeEnds.at(QString::fromLatin1(name));
    };
    auto settings = std::make_shared<Settings>();
    PointerDevices set(devices.nodes(), devices.classes(), access, [](const PointerDevices::NodeAccess &a) {
        return PointerInput::onThread([a] {
            return PointerInput::watchingHangups(a.open, a.close, [a](auto open, auto close) {
                PointerDevices::NodeAccess watched = a;
                watched.open = std::move(open);
                watched.close = std::move(close);
                return std::make_unique<FakeInput>(watched, nullptr);
            });
        });
    });
    std::vector<Button> seen;
    set.onButton = [&](K kind, qint64 b, double t) { seen.push_back({ kind, b, t }); };
    set.setSettings(settings);
    set.start();
    // Until the thread has a device open it is a pointer, not an open one:
    // a click on it now would not be seen.
    EXPECT_EQ(set.summary().open, 0);
    EXPECT_GE(set.summary().pointers, 2);
    // Nor are clicks off meanwhile: the status does not flicker.
    const ClickAccess whileOpening = clickAccessOf(set.summary());
    {
        std::lock_guard lock(nodes.lock);
        nodes.go = true;
    }
    nodes.changed.notify_all();
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 2 && set.summary().denied == 1; }));
    EXPECT_FALSE(nodes.timedOut) << "start() waited for a node to open";
    EXPECT_EQ(whileOpening, clickAccessOf(set.summary()));

    ASSERT_TRUE(Recorded().press(BTN_LEFT, 10).release(BTN_LEFT, 20).press(BTN_RIGHT, 30).writeTo(writeEnd("event1")));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<Button>{ { K::Down, 0, 10 }, { K::Up, 0, 20 }, { K::Down, 1, 30 } }));

    settings->rule = [](const PointerIdentity &) {
        DeviceSettings s;
        s.sendEvents = DeviceSettings::SendEvents::Disabled;
        return s;
    };
    const double off = Uptime::seconds() * 1000;
    settings->onChanged();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 4; })) << "the queued release waited for input";
    EXPECT_EQ(seen[3].kind, K::Up);
    EXPECT_EQ(seen[3].button, 1);
    EXPECT_GE(seen[3].t, off);

    ASSERT_TRUE(Recorded().press(BTN_MIDDLE, 40).writeTo(writeEnd("event2")));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 5; }));
    const double unplugged = Uptime::seconds() * 1000;
    close(writeEnd("event2"));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 6; })) << "a press held past the unplug";
    EXPECT_EQ(seen[5].kind, K::Up);
    EXPECT_EQ(seen[5].button, 2);
    EXPECT_GE(seen[5].t, unplugged);
    ASSERT_TRUE(waitFor([&] { return set.summary().open == 1; }));
    EXPECT_EQ(set.held(), 0u);
}

// The whole path: device input through the Wayland desktop into a pointer
// source whose clock the test sets.
TEST(WaylandClicks, DeviceClicksReachThePointerSource)
{
    Devices devices;
    devices.add(QStringLiteral("event3"), mouse);
    double clock = 10.0;
    std::optional<CursorGeometry::Point> where;
    WaylandPointerDesktop desktop(
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()),
        [&] { return clock; });
    desktop.position = [&] { return where; };
    desktop.devices().readSettings = [] { return std::make_shared<Settings>(); };
    std::vector<ClickAccess> access;
    desktop.onClickAccess = [&](const ClickState &a) { access.push_back(a.access); };
    EXPECT_EQ(desktop.clickAccess(), ClickAccess::Granted);
    EXPECT_TRUE(devices.opened.empty());

    PointerSource source(desktop);
    std::vector<PointerEvent> events;
    int moves = 0;
    source.onEvent = [&](const PointerEvent &e) {
        if (e.kind == PointerEvent::Kind::Move)
            ++moves;
        else
            events.push_back(e);
    };
    // The session opens the devices when capture starts, before the source.
    desktop.serveClicks(&desktop.devices());
    source.start();
    EXPECT_EQ(access, (std::vector<ClickAccess>{ ClickAccess::Granted }));
    ASSERT_EQ(devices.open.size(), 1u);

    // Before the portal shows the pointer a click has no place: none is sent.
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_MIDDLE, 9000).release(BTN_MIDDLE, 9050));
    waitFor([] { return false; }, 50);
    EXPECT_TRUE(events.empty());

    // The session wakes the desktop with each new cursor sample.
    where = CursorGeometry::Point{ 100, 50 };
    desktop.wake();
    ASSERT_TRUE(waitFor([&] { return moves == 1; })) << "the poll sees the pointer";
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_LEFT, 9990));
    ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));
    // Stamped 9990, behind the move the poll sent at 10000: it cannot go
    // out before that move, and takes its time.
    EXPECT_EQ(events[0], PointerEvent::down(10000, 100, 50, 0));
    // The device's input wakes the poll, which sees the same held button:
    // nothing more is sent.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(events.size(), 1u);

    clock = 10.2;
    where = CursorGeometry::Point{ 120, 60 };
    desktop.wake();
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_RIGHT, 10150));
    devices.send(QStringLiteral("event3"), Recorded().release(BTN_LEFT, 10190).release(BTN_RIGHT, 10195));
    ASSERT_TRUE(waitFor([&] { return events.size() == 4; }));
    waitFor([] { return false; }, 50);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].kind, PointerEvent::Kind::Down);
    EXPECT_EQ(events[1].button, 1);
    // The press went out 10 ms late: so does its release, and the click
    // keeps its length; the next release cannot go out before it.
    EXPECT_EQ(events[2], PointerEvent::up(10200, 120, 60, 0));
    EXPECT_EQ(events[3], PointerEvent::up(10200, 120, 60, 1));

    // An app hides the cursor: the desktop shows no pointer but has not
    // said it left. A click goes where it was last seen, and no move says
    // it is there now.
    clock = 10.5;
    const int movesSeen = moves;
    const std::optional<CursorGeometry::Point> lastSeen = where;
    where.reset();
    desktop.lastSeen = [&] { return lastSeen; };
    desktop.wake();
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_LEFT, 10500).release(BTN_LEFT, 10560));
    ASSERT_TRUE(waitFor([&] { return events.size() == 6; }));
    EXPECT_EQ(events[4], PointerEvent::down(10500, 120, 60, 0));
    EXPECT_EQ(events[5], PointerEvent::up(10560, 120, 60, 0));
    waitFor([] { return false; }, 50);
    EXPECT_EQ(moves, movesSeen);
    desktop.lastSeen = nullptr;

    source.stop();
    EXPECT_EQ(devices.open.size(), 1u) << "the source alone does not end capture";
    desktop.serveClicks(nullptr);
    EXPECT_TRUE(devices.open.empty()) << "nothing stays open while nobody tracks";
    EXPECT_EQ(desktop.clickAccess(), ClickAccess::Granted);
}

// Nothing done at a locked machine reaches a page: neither the clicks the
// devices read nor the moves the compositor's source still reports, also
// with the cursor hidden; a click held into the lock ends as the
// person lets go, and all comes back on unlocking.
TEST(WaylandClicks, NothingWhileTheSessionIsLocked)
{
    using K = PointerEvent::Kind;
    Devices devices;
    devices.add(QStringLiteral("event3"), mouse);
    double clock = 10.0;
    std::optional<CursorGeometry::Point> where = CursorGeometry::Point{ 100, 50 };
    WaylandPointerDesktop desktop(
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()),
        [&] { return clock; });
    desktop.position = [&] { return where; };
    desktop.lastSeen = [&] { return CursorGeometry::Point{ 100, 50 }; };
    desktop.devices().readSettings = [] { return std::make_shared<Settings>(); };
    PointerSource source(desktop);
    std::vector<PointerEvent> events;
    source.onEvent = [&](const PointerEvent &e) { events.push_back(e); };
    desktop.serveClicks(&desktop.devices());
    source.start();
    ASSERT_TRUE(waitFor([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0], PointerEvent::move(10000, 100, 50));
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_RIGHT, 10010));
    ASSERT_TRUE(waitFor([&] { return events.size() == 2; }));

    desktop.setLocked(true);
    for (const double at : { 10.1, 10.2, 10.3 }) {
        clock = at;
        where = CursorGeometry::Point{ at * 100, 60 };
        desktop.wake();
        devices.send(QStringLiteral("event3"),
            Recorded().press(BTN_LEFT, at * 1000).release(BTN_LEFT, at * 1000 + 20));
    }
    devices.send(QStringLiteral("event3"), Recorded().release(BTN_RIGHT, 10320));
    where.reset(); // the cursor hidden: presses would go where it was last seen
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_MIDDLE, 10330).release(BTN_MIDDLE, 10340));
    ASSERT_TRUE(waitFor([&] { return events.size() == 3; }));
    waitFor([] { return false; }, 100);
    ASSERT_EQ(events.size(), 3u) << "sent from the locked screen";
    // The press made before the lock ends where it was made.
    EXPECT_EQ(events[2].kind, K::Up);
    EXPECT_EQ(events[2].button, 1);
    EXPECT_EQ(events[2].x, 100);

    clock = 10.5;
    where = CursorGeometry::Point{ 300, 70 };
    desktop.setLocked(false);
    ASSERT_TRUE(waitFor([&] { return events.size() == 4; }));
    EXPECT_EQ(events[3], PointerEvent::move(10500, 300, 70));
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_LEFT, 10510));
    ASSERT_TRUE(waitFor([&] { return events.size() == 5; }));
    EXPECT_EQ(events[4], PointerEvent::down(10510, 300, 70, 0));
    source.stop();
    desktop.serveClicks(nullptr);
}

// At rest the desktop leaves ticks out, a few after the last news; any news
// brings them back.
TEST(WaylandClicks, TicksStopAtRestAndResumeOnNews)
{
    Devices devices;
    WaylandPointerDesktop desktop(
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()));
    int ticks = 0;
    desktop.startTick([&] { ++ticks; });
    const int settled = PointerDesktop::settleTicks + 1;
    ASSERT_TRUE(waitFor([&] { return ticks == settled; }));
    waitFor([] { return false; }, 150);
    EXPECT_EQ(ticks, settled) << "no ticks while nothing new came";

    desktop.wake();
    ASSERT_TRUE(waitFor([&] { return ticks == 2 * settled; }));
    waitFor([] { return false; }, 150);
    EXPECT_EQ(ticks, 2 * settled);
    desktop.stopTick();
    desktop.wake();
    waitFor([] { return false; }, 50);
    EXPECT_EQ(ticks, 2 * settled) << "nothing once stopped";
}

// The handler that stops the button events is the one running: it must
// outlive its own call (ASan sees the freed captures otherwise).
TEST(WaylandClicks, AHandlerMayStopTheButtonEvents)
{
    Devices devices;
    devices.add(QStringLiteral("event3"), mouse);
    WaylandPointerDesktop desktop(
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()),
        [] { return 1.0; });
    desktop.position = [] { return CursorGeometry::Point{ 5, 6 }; };
    desktop.devices().readSettings = [] { return std::make_shared<Settings>(); };
    std::vector<PointerEvent> events;
    auto tag = std::make_shared<std::string>("captured");
    desktop.startButtonEvents([&desktop, &events, tag](const PointerEvent &e) {
        // As the source stops and the session stops capturing.
        desktop.stopButtonEvents();
        desktop.serveClicks(nullptr);
        events.push_back(e);
        EXPECT_EQ(*tag, "captured");
    });
    desktop.serveClicks(&desktop.devices());
    tag.reset();
    devices.send(QStringLiteral("event3"), Recorded().press(BTN_LEFT, 70).release(BTN_LEFT, 80));
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    waitFor([] { return false; }, 50);
    EXPECT_EQ(events, (std::vector<PointerEvent>{ PointerEvent::down(70, 5, 6, 0) }));
    EXPECT_TRUE(devices.open.empty());
}

// A compositor's clicks, as a session's own source gives them.
class CompositorClicks final : public ClickSource
{
public:
    void startClicks() override { running = true; }
    void stopClicks() override
    {
        running = false;
        releaseHeld(std::exchange(held, 0), onClick);
    }
    bool clicksRunning() const override { return running; }
    quint32 heldButtons() const override { return held; }
    Status clickStatus() const override { return { ClickState(ClickAccess::Granted), {} }; }
    void click(PointerEvent::Kind kind, qint64 button, double t, double x, double y)
    {
        held = kind == PointerEvent::Kind::Down ? held | (1u << button) : held & ~(1u << button);
        if (onClick)
            onClick(Click{ kind, button, t, CursorGeometry::Point{ x, y } });
    }
    bool running = false;
    quint32 held = 0;
};

// While the compositor serves clicks no device is open; they are placed at
// their own points. Handed to the devices mid-recording, a held press is
// released once, and the devices' clicks follow.
TEST(WaylandClicks, FromTheCompositorThenTheDevices)
{
    Devices devices;
    devices.add(QStringLiteral("event3"), mouse);
    WaylandPointerDesktop desktop(
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()),
        [] { return 20.0; });
    desktop.position = [] { return CursorGeometry::Point{ 5, 6 }; };
    desktop.place = [](CursorGeometry::Point p) { return CursorGeometry::Point{ p.x - 100, p.y }; };
    desktop.devices().readSettings = [] { return std::make_shared<Settings>(); };
    std::vector<PointerEvent> events;
    desktop.startButtonEvents([&](const PointerEvent &e) { events.push_back(e); });

    CompositorClicks shell;
    desktop.serveClicks(&shell);
    EXPECT_TRUE(shell.running);
    EXPECT_TRUE(devices.opened.empty()) << "no device read where the compositor serves";
    shell.click(PointerEvent::Kind::Down, 1, 19000, 150, 40);
    shell.click(PointerEvent::Kind::Up, 1, 19010, 151, 41);
    shell.click(PointerEvent::Kind::Down, 0, 19100, 160, 50);
    EXPECT_EQ(desktop.pointer().buttons, 1u);

    desktop.serveClicks(&desktop.devices());
    EXPECT_FALSE(shell.running);
    ASSERT_EQ(devices.open.size(), 1u);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], PointerEvent::down(19000, 50, 40, 1));
    EXPECT_EQ(events[1], PointerEvent::up(19010, 51, 41, 1));
    EXPECT_EQ(events[2], PointerEvent::down(19100, 60, 50, 0));
    EXPECT_EQ(events[3].kind, PointerEvent::Kind::Up);
    EXPECT_EQ(events[3].button, 0);
    EXPECT_EQ(events[3].x, 5) << "released where the pointer is";
    EXPECT_EQ(desktop.pointer().buttons, 0u);
    shell.click(PointerEvent::Kind::Down, 2, 19200, 1, 1); // a late call: not heard
    EXPECT_EQ(events.size(), 4u);

    devices.send(QStringLiteral("event3"), Recorded().press(BTN_LEFT, 19300).release(BTN_LEFT, 19350));
    ASSERT_TRUE(waitFor([&] { return events.size() == 6; }));
    EXPECT_EQ(events[4], PointerEvent::down(19300, 5, 6, 0));
    EXPECT_EQ(events[5], PointerEvent::up(19350, 5, 6, 0));
    desktop.serveClicks(nullptr);
    EXPECT_TRUE(devices.open.empty());
}

} // namespace
