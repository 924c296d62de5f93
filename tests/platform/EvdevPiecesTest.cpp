#include "EvdevInput.h"
#include "platform/input/EvdevButtons.h"
#include "platform/input/EvdevCapabilities.h"
#include "platform/input/EvdevReader.h"
#include "platform/input/LeftHanded.h"
#include "platform/input/UdevRule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct Caps
{
    std::initializer_list<int> keys;
    std::initializer_list<int> rel = {};
    std::initializer_list<int> abs = {};
    std::initializer_list<int> props = {};

    EvdevCapabilities build() const
    {
        EvdevCapabilities caps;
        for (int k : keys)
            caps.keys.set(std::size_t(k));
        for (int r : rel)
            caps.relative.set(std::size_t(r));
        for (int a : abs)
            caps.absolute.set(std::size_t(a));
        for (int p : props)
            caps.properties.set(std::size_t(p));
        caps.events.set(EV_SYN);
        caps.events.set(EV_KEY, caps.keys.any());
        caps.events.set(EV_REL, caps.relative.any());
        caps.events.set(EV_ABS, caps.absolute.any());
        return caps;
    }
};

TEST(PointerKind, OnlyMiceAndTouchpadsWithoutKeys)
{
    const auto letters = { KEY_ESC, KEY_1, KEY_Q, KEY_A, KEY_ENTER, KEY_SPACE, KEY_LEFTSHIFT };
    std::vector<int> keyboardAndPad(letters);
    keyboardAndPad.insert(keyboardAndPad.end(), { BTN_LEFT, BTN_RIGHT, BTN_TOOL_FINGER, BTN_TOUCH });
    struct Row
    {
        const char *name;
        EvdevCapabilities caps;
        PointerKind want;
    };
    const auto finger = { BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH, BTN_TOOL_DOUBLETAP };
    const auto padAxes = { ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y };
    EvdevCapabilities keyboardWithPad = Caps{ letters, {}, padAxes }.build();
    for (int k : keyboardAndPad)
        keyboardWithPad.keys.set(std::size_t(k));
    const Row rows[] = {
        { "mouse",
            Caps{ { BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA }, { REL_X, REL_Y, REL_WHEEL } }
                .build(),
            PointerKind::Mouse },
        { "touchpad_with_buttons",
            Caps{ { BTN_LEFT, BTN_RIGHT, BTN_TOOL_FINGER, BTN_TOUCH }, {}, padAxes, { INPUT_PROP_POINTER } }
                .build(),
            PointerKind::Touchpad },
        { "clickpad",
            Caps{ finger, {}, padAxes, { INPUT_PROP_POINTER, INPUT_PROP_BUTTONPAD } }.build(),
            PointerKind::Touchpad },
        { "trackball", Caps{ { BTN_LEFT, BTN_RIGHT, BTN_SIDE, BTN_EXTRA }, { REL_X, REL_Y } }.build(),
            PointerKind::Mouse },
        { "pointing_stick",
            Caps{ { BTN_LEFT, BTN_RIGHT, BTN_MIDDLE }, { REL_X, REL_Y }, {}, { INPUT_PROP_POINTING_STICK } }
                .build(),
            PointerKind::Mouse },
        { "absolute_mouse_of_a_virtual_machine",
            Caps{ { BTN_LEFT, BTN_RIGHT, BTN_MIDDLE }, { REL_WHEEL }, { ABS_X, ABS_Y } }.build(),
            PointerKind::Mouse },
        { "keyboard", Caps{ letters }.build(), PointerKind::None },
        { "keyboard_with_a_touchpad_on_one_node", keyboardWithPad, PointerKind::Typing },
        { "mouse_node_with_a_volume_key",
            Caps{ { BTN_LEFT, BTN_RIGHT, KEY_VOLUMEUP }, { REL_X, REL_Y } }.build(), PointerKind::Typing },
        { "mouse_node_with_a_high_key_code",
            Caps{ { BTN_LEFT, BTN_RIGHT, KEY_ZOOMIN }, { REL_X, REL_Y } }.build(), PointerKind::Typing },
        { "tablet_pen",
            Caps{ { BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS }, {}, { ABS_X, ABS_Y, ABS_PRESSURE } }
                .build(),
            PointerKind::None },
        { "tablet_with_a_puck",
            Caps{ { BTN_LEFT, BTN_RIGHT, BTN_TOOL_PEN, BTN_TOOL_MOUSE, BTN_STYLUS }, {}, { ABS_X, ABS_Y } }
                .build(),
            PointerKind::None },
        { "touchscreen_with_a_left_button",
            Caps{ { BTN_LEFT, BTN_TOUCH }, {}, { ABS_X, ABS_Y }, { INPUT_PROP_DIRECT } }.build(),
            PointerKind::None },
        { "joystick", Caps{ { BTN_TRIGGER, BTN_THUMB, BTN_TOP }, {}, { ABS_X, ABS_Y, ABS_THROTTLE } }.build(),
            PointerKind::None },
        { "gamepad_with_a_mouse_mode", Caps{ { BTN_LEFT, BTN_SOUTH, BTN_EAST }, { REL_X, REL_Y } }.build(),
            PointerKind::None },
        { "power_button", Caps{ { KEY_POWER } }.build(), PointerKind::None },
        { "buttons_without_axes", Caps{ { BTN_LEFT, BTN_RIGHT } }.build(), PointerKind::None },
        { "axes_on_one_side_only", Caps{ { BTN_LEFT }, { REL_X } }.build(), PointerKind::None },
    };
    for (const Row &row : rows)
        EXPECT_EQ(pointerKind(row.caps), row.want) << row.name;
}

TEST(EvdevBits, SysfsBitmapsMostSignificantWordFirst)
{
    const auto mouseKeys = EvdevBits::parse<KEY_CNT>("1f0000 0 0 0 0\n");
    ASSERT_TRUE(mouseKeys);
    EXPECT_EQ(mouseKeys->count(), 5u);
    EXPECT_TRUE(mouseKeys->test(BTN_LEFT) && mouseKeys->test(BTN_EXTRA));

    const auto narrowWords = EvdevBits::parse<KEY_CNT>("1f0000 0 0 0 0 0 0 0 0", 32);
    ASSERT_TRUE(narrowWords);
    EXPECT_EQ(*narrowWords, *mouseKeys);

    const auto keyboardEvents = EvdevBits::parse<EV_CNT>("120013");
    ASSERT_TRUE(keyboardEvents);
    EXPECT_EQ(keyboardEvents->to_ulong(), 0x120013ul);

    const char *malformed[] = { "", "xyz", "1 zz", "1ffffffffffffffff", "1 0" /* past REL_CNT */ };
    for (const char *text : malformed)
        EXPECT_FALSE(EvdevBits::parse<REL_CNT>(text)) << text;
}

TEST(EvdevButtons, NumberedLikeTheDesktopSwappedForTheLeftHanded)
{
    struct Row
    {
        const char *name;
        int code;
        bool leftHanded;
        std::optional<qint64> want;
    };
    const Row rows[] = {
        { "left", BTN_LEFT, false, 0 },
        { "right", BTN_RIGHT, false, 1 },
        { "middle", BTN_MIDDLE, false, 2 },
        { "side_is_back", BTN_SIDE, false, 3 },
        { "extra_is_forward", BTN_EXTRA, false, 4 },
        { "forward_code_comes_after", BTN_FORWARD, false, 5 },
        { "task", BTN_TASK, false, 7 },
        { "last_unnamed", 0x11f, false, 15 },
        { "left_handed_left", BTN_LEFT, true, 1 },
        { "left_handed_right", BTN_RIGHT, true, 0 },
        { "left_handed_middle_stays", BTN_MIDDLE, true, 2 },
        { "touch_is_no_button", BTN_TOUCH, false, std::nullopt },
        { "finger_tool_is_no_button", BTN_TOOL_FINGER, false, std::nullopt },
        { "joystick_trigger_is_none", BTN_TRIGGER, false, std::nullopt },
        { "a_key_is_none", KEY_A, false, std::nullopt },
    };
    for (const Row &row : rows)
        EXPECT_EQ(EvdevButtons::number(row.code, row.leftHanded), row.want) << row.name;

    const EvdevButtons::Held leftAndExtra("10001");
    EXPECT_EQ(EvdevButtons::mask(leftAndExtra, false), 0b10001u);
    EXPECT_EQ(EvdevButtons::mask(leftAndExtra, true), 0b10010u);
}

// A reader over a pipe, as over an event node.
struct Seen
{
    int code;
    bool pressed;
    double t;
    bool operator==(const Seen &o) const
    {
        return code == o.code && pressed == o.pressed && std::abs(t - o.t) < 1e-6;
    }
};

void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "(" << std::hex << s.code << std::dec << (s.pressed ? " down " : " up ") << s.t << ")";
}

class ReaderTest : public ::testing::Test
{
protected:

    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    void TearDown() override
    {
        close(readEnd);
        if (writeEnd >= 0)
            close(writeEnd);
    }

    EvdevReader &reader(std::optional<EvdevButtons::Held> heldAtStart = EvdevButtons::Held())
    {
        keys = heldAtStart;
        made.emplace(readEnd, [this] {
            ++keyReads;
            return keys;
        });
        made->onButton = [this](int code, bool pressed, double t) { seen.push_back({ code, pressed, t }); };
        return *made;
    }
    bool feed(const Recorded &recorded)
    {
        EXPECT_TRUE(recorded.writeTo(writeEnd));
        return made->readAvailable();
    }

    int readEnd = -1;
    int writeEnd = -1;
    std::optional<EvdevButtons::Held> keys;
    int keyReads = 0;
    std::optional<EvdevReader> made;
    std::vector<Seen> seen;
};

TEST_F(ReaderTest, PressesAndReleasesWithTheirTimes)
{
    reader();
    EXPECT_TRUE(feed(Recorded()
                         .motion(999)
                         .sync(999)
                         .press(BTN_LEFT, 1000.5)
                         .key(BTN_LEFT, 2, 1010) // autorepeat is no press
                         .sync(1010)
                         .key(BTN_TOUCH, 1, 1020)
                         .sync(1020)
                         .release(BTN_LEFT, 1100.25)
                         .release(BTN_RIGHT, 1200))); // never pressed
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_LEFT, true, 1000.5 }, { BTN_LEFT, false, 1100.25 } }));
}

TEST_F(ReaderTest, ButtonsPastTheFifthAndOneFrameWithTwo)
{
    reader();
    EXPECT_TRUE(feed(Recorded()
                         .key(BTN_EXTRA, 1, 2000)
                         .key(BTN_TASK, 1, 2000)
                         .sync(2000)
                         .press(0x11a, 2001)));
    EXPECT_EQ(seen,
        (std::vector<Seen>{ { BTN_EXTRA, true, 2000 }, { BTN_TASK, true, 2000 }, { 0x11a, true, 2001 } }));
    EXPECT_EQ(made->held(), EvdevButtons::Held(0b10010010000));
}

TEST_F(ReaderTest, ButtonsHeldAtOpenAreNoPresses)
{
    reader(EvdevButtons::Held(0b1));
    EXPECT_TRUE(feed(Recorded().press(BTN_LEFT, 10).release(BTN_LEFT, 20)));
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_LEFT, false, 20 } }));
}

TEST_F(ReaderTest, DroppedEventsAreResynchronisedFromTheDevice)
{
    reader();
    ASSERT_TRUE(feed(Recorded().press(BTN_LEFT, 100).press(BTN_RIGHT, 110)));
    seen.clear();
    const int readsBefore = keyReads;
    // The queue overflowed during the release of the left button: the
    // events after SYN_DROPPED up to its SYN_REPORT are incomplete.
    keys = EvdevButtons::Held(0b10);
    EXPECT_TRUE(feed(Recorded()
                         .key(BTN_MIDDLE, 1, 150) // a frame cut off by the drop
                         .dropped(160)
                         .key(BTN_LEFT, 0, 170)
                         .sync(180)));
    EXPECT_EQ(keyReads, readsBefore + 1);
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_LEFT, false, 180 } }));

    // A click lost whole in an overflow leaves the state as it was: nothing
    // is made up.
    seen.clear();
    EXPECT_TRUE(feed(Recorded().dropped(200).key(BTN_MIDDLE, 1, 201).sync(205)));
    EXPECT_TRUE(seen.empty());
    // Normal frames follow.
    EXPECT_TRUE(feed(Recorded().release(BTN_RIGHT, 300)));
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_RIGHT, false, 300 } }));
}

TEST_F(ReaderTest, EventsCutByShortReadsAreJoined)
{
    reader();
    Recorded press;
    press.press(BTN_MIDDLE, 42);
    const auto *bytes = reinterpret_cast<const char *>(press.events.data());
    const std::size_t half = sizeof(input_event) / 2;
    ASSERT_EQ(write(writeEnd, bytes, half), ssize_t(half));
    EXPECT_TRUE(made->readAvailable());
    EXPECT_TRUE(seen.empty());
    const std::size_t rest = press.events.size() * sizeof(input_event) - half;
    ASSERT_EQ(write(writeEnd, bytes + half, rest), ssize_t(rest));
    EXPECT_TRUE(made->readAvailable());
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_MIDDLE, true, 42 } }));
}

TEST_F(ReaderTest, AVanishedDeviceEndsTheReaderQuietly)
{
    reader();
    EXPECT_TRUE(feed(Recorded().press(BTN_LEFT, 1)));
    ASSERT_TRUE(Recorded().release(BTN_LEFT, 2).writeTo(writeEnd));
    close(writeEnd);
    writeEnd = -1;
    EXPECT_FALSE(made->readAvailable());
    // What came before the end still counts.
    EXPECT_EQ(seen, (std::vector<Seen>{ { BTN_LEFT, true, 1 }, { BTN_LEFT, false, 2 } }));
}

PointerIdentity device(quint16 vendor, quint16 product, const char *name, bool touchpad = false)
{
    return { vendor, product, QString::fromUtf8(name), touchpad };
}

TEST(LeftHanded, KdeSettingsPerDeviceThenKWinsDefaults)
{
    const QByteArray user = R"(# written by the mouse settings
[Keyboard]
NumLock=0

[Libinput][1133][49291][Logitech G502 HERO Gaming Mouse]
LeftHanded=true
PointerAcceleration=0.200

[Libinput][1739][52781][MSFT0004:00 06CB:CE2D Touchpad]
LeftHanded=false
TapToClick=true

[Libinput][2][10][TPPS/2 Elan TrackPoint]
NaturalScroll=false

[Mouse]
X11LibInputXAccelProfileFlat=true
)";
    const QByteArray defaults = R"([Libinput][Defaults][Pointer]
LeftHanded=true

[Libinput][Defaults][Touchpad]
TapToClick=true
)";
    const QByteArray escaped = "[Libinput][7][8][Mouse \\x5bUSB\\x5d]\nLeftHanded=on\n";
    struct Row
    {
        const char *name;
        QList<QByteArray> files;
        PointerIdentity device;
        bool want;
    };
    const Row rows[] = {
        { "device_set_left_handed", { user }, device(1133, 49291, "Logitech G502 HERO Gaming Mouse"), true },
        { "another_device_keeps_right", { user }, device(1133, 49292, "Logitech G502 HERO Gaming Mouse"),
            false },
        { "touchpad_set_right", { user }, device(1739, 52781, "MSFT0004:00 06CB:CE2D Touchpad", true),
            false },
        { "nothing_written", {}, device(1, 2, "Mouse"), false },
        { "defaults_for_pointers", { defaults }, device(2, 10, "TPPS/2 Elan TrackPoint"), true },
        { "own_entry_without_the_key_takes_the_default", { defaults, user },
            device(2, 10, "TPPS/2 Elan TrackPoint"), true },
        { "touchpad_defaults_win_for_touchpads", { defaults }, device(5, 6, "Touchpad", true), false },
        { "user_overrides_the_system", { user, "[Libinput][1133][49291][Logitech G502 HERO Gaming Mouse]\n"
                                               "LeftHanded=false\n" },
            device(1133, 49291, "Logitech G502 HERO Gaming Mouse"), false },
        { "escaped_group_name", { escaped }, device(7, 8, "Mouse [USB]"), true },
    };
    for (const Row &row : rows)
        EXPECT_EQ(LeftHanded::fromKde(row.files, row.device), row.want) << row.name;
}

TEST(LeftHanded, GnomeSettingsFromAPrivateStore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Row
    {
        const char *name;
        const char *store;
        bool mouse;
        bool touchpad;
    };
    const Row rows[] = {
        { "defaults", "", false, false },
        { "mouse_left_handed_touchpad_follows",
            "[org/gnome/desktop/peripherals/mouse]\nleft-handed=true\n", true, true },
        { "touchpad_its_own_way",
            "[org/gnome/desktop/peripherals/mouse]\nleft-handed=true\n"
            "[org/gnome/desktop/peripherals/touchpad]\nleft-handed='right'\n",
            true, false },
        { "left_touchpad_only", "[org/gnome/desktop/peripherals/touchpad]\nleft-handed='left'\n", false,
            true },
    };
    int n = 0;
    for (const Row &row : rows) {
        const QString path = dir.filePath(QStringLiteral("store%1").arg(n++));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.store);
        file.close();
        const auto gnome = LeftHanded::readGnome(QFile::encodeName(path).toStdString());
        ASSERT_TRUE(gnome) << "the GNOME desktop schemas are not installed";
        EXPECT_EQ(LeftHanded::fromGnome(*gnome, device(1, 2, "Mouse")), row.mouse) << row.name;
        EXPECT_EQ(LeftHanded::fromGnome(*gnome, device(3, 4, "Touchpad", true)), row.touchpad) << row.name;
    }
}

TEST(UdevRule, TheCommandFitsHowTheHelperWasInstalled)
{
    const QString trigger = QStringLiteral("sudo udevadm trigger --subsystem-match=input --action=change");
    const QString reload = QStringLiteral(" /etc/udev/rules.d/ && sudo udevadm control --reload && ") + trigger;
    struct Row
    {
        const char *name;
        QString installed;
        QString source;
        std::set<QString> present;
        QString want;
    };
    const QString rule = QStringLiteral("/70-vorn-helper-pointer.rules");
    const QString src = QStringLiteral("/home/ann/vorn helper/data") + rule;
    const Row rows[] = {
        { "package_in_usr", "/usr/lib/udev/rules.d" + rule, src, { "/usr/lib/udev/rules.d" + rule }, trigger },
        { "installed_to_usr_local", "/usr/local/lib/udev/rules.d" + rule, src,
            { "/usr/local/lib/udev/rules.d" + rule }, trigger },
        { "copied_to_etc_before", "/opt/vorn/lib/udev/rules.d" + rule, src, { "/etc/udev/rules.d" + rule },
            trigger },
        { "installed_where_udev_does_not_look", "/opt/vorn/lib/udev/rules.d" + rule, src,
            { "/opt/vorn/lib/udev/rules.d" + rule, src },
            "sudo cp /opt/vorn/lib/udev/rules.d" + rule + reload },
        { "run_from_the_build_folder", "/usr/local/lib/udev/rules.d" + rule, src, { src },
            "sudo cp '" + src + "'" + reload },
        { "no_copy_anywhere", "/usr/local/lib/udev/rules.d" + rule, src, {}, QString() },
    };
    for (const Row &row : rows) {
        UdevRule::Places places{ row.installed, row.source,
            [&row](const QString &path) { return row.present.count(path) > 0; } };
        EXPECT_EQ(UdevRule::enableCommand(places).toStdString(), row.want.toStdString()) << row.name;
    }
}

} // namespace
