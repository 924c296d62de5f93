#include "EvdevInput.h"
#include "WaitFor.h"
#include "platform/input/EvdevButtons.h"
#include "platform/input/EvdevCapabilities.h"
#include "platform/input/GnomeSettingsMapping.h"
#include "platform/input/InputSettings.h"
#include "platform/input/KdeSettingsMapping.h"
#include "platform/input/UdevRule.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <cmath>
#include <functional>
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

TEST(EvdevButtons, NumberedLikeTheDesktop)
{
    struct Row
    {
        const char *name;
        int code;
        std::optional<qint64> want;
    };
    const Row rows[] = {
        { "left", BTN_LEFT, 0 },
        { "right", BTN_RIGHT, 1 },
        { "middle", BTN_MIDDLE, 2 },
        { "side_is_back", BTN_SIDE, 3 },
        { "extra_is_forward", BTN_EXTRA, 4 },
        { "forward_code_comes_after", BTN_FORWARD, 5 },
        { "task", BTN_TASK, 7 },
        { "last_unnamed", 0x11f, 15 },
        { "touch_is_no_button", BTN_TOUCH, std::nullopt },
        { "finger_tool_is_no_button", BTN_TOOL_FINGER, std::nullopt },
        { "joystick_trigger_is_none", BTN_TRIGGER, std::nullopt },
        { "a_key_is_none", KEY_A, std::nullopt },
    };
    for (const Row &row : rows)
        EXPECT_EQ(EvdevButtons::number(row.code), row.want) << row.name;
    EXPECT_EQ(EvdevButtons::mask(EvdevButtons::Held("10001")), 0b10001u);
}

// A compositor's button gets the number its code gets from the devices;
// without a code (a touch, a tablet's tip) its X-style number decides.
TEST(EvdevButtons, ACompositorsButtonsNumberAsTheDevicesDo)
{
    struct Row
    {
        const char *name;
        int button;
        int code;
        std::optional<qint64> want;
    };
    const Row rows[] = {
        { "left", 1, BTN_LEFT, 0 },
        { "right", 3, BTN_RIGHT, 1 },
        { "middle", 2, BTN_MIDDLE, 2 },
        { "side", 8, BTN_SIDE, 3 },
        { "extra", 9, BTN_EXTRA, 4 },
        { "forward_by_its_code", 10, BTN_FORWARD, 5 },
        { "touch_without_code", 1, 0, 0 },
        { "tablet_tip", 1, BTN_TOUCH, 0 },
        { "tablet_barrel_without_code", 3, 0, 1 },
        { "side_without_code", 8, 0, 3 },
        { "tenth_without_code", 10, 0, 5 },
        { "scroll_is_no_click", 4, 0, std::nullopt },
        { "a_key_code_falls_to_the_button", 1, KEY_A, 0 },
    };
    for (const Row &row : rows)
        EXPECT_EQ(EvdevButtons::fromCompositor(row.button, row.code), row.want) << row.name;
}

PointerIdentity device(quint16 vendor, quint16 product, const char *name, bool touchpad = false)
{
    return { vendor, product, QString::fromUtf8(name), touchpad, {} };
}

using S = DeviceSettings;

// What a touchpad gets from GNOME's defaults: the fields the table changes
// start from here.
DeviceSettings gnomeTouchpad()
{
    DeviceSettings s;
    s.sendEvents = S::SendEvents::Enabled;
    s.tapping = false;
    s.leftHanded = false;
    return s;
}

TEST(DesktopSettings, GnomeKeysAsMutterAppliesThem)
{
    struct Row
    {
        const char *name;
        std::function<void(GnomeInput::Keys &)> set;
        bool touchpad;
        std::function<void(DeviceSettings &)> want; // applied to the defaults of the kind
    };
    const auto nothing = [](auto &) { };
    const Row rows[] = {
        { "mouse_defaults", nothing, false, [](S &s) { s.leftHanded = false; } },
        { "touchpad_defaults_leave_map_method_and_drag_to_libinput", nothing, true, nothing },
        { "left_handed_mouse", [](GnomeInput::Keys &k) { k.mouseLeftHanded = true; }, false,
            [](S &s) { s.leftHanded = true; } },
        { "touchpad_follows_the_mouse", [](GnomeInput::Keys &k) { k.mouseLeftHanded = true; }, true,
            [](S &s) { s.leftHanded = true; } },
        { "touchpad_right_handed_itself",
            [](GnomeInput::Keys &k) {
                k.mouseLeftHanded = true;
                k.touchpadLeftHanded = QStringLiteral("right");
            },
            true, nothing },
        { "touchpad_left_handed_itself", [](GnomeInput::Keys &k) { k.touchpadLeftHanded = QStringLiteral("left"); },
            true, [](S &s) { s.leftHanded = true; } },
        { "mouse_middle_emulation", [](GnomeInput::Keys &k) { k.mouseMiddleEmulation = true; }, false,
            [](S &s) {
                s.leftHanded = false;
                s.middleEmulation = true;
            } },
        { "tap_to_click_is_for_touchpads_only", [](GnomeInput::Keys &k) { k.tapToClick = true; }, false,
            [](S &s) { s.leftHanded = false; } },
        { "tap_to_click", [](GnomeInput::Keys &k) { k.tapToClick = true; }, true, [](S &s) { s.tapping = true; } },
        { "tap_drag_and_lock",
            [](GnomeInput::Keys &k) {
                k.tapAndDrag = false;
                k.tapAndDragLock = true;
            },
            true,
            [](S &s) {
                s.tapAndDrag = false;
                s.tapDragLock = true;
            } },
        { "tap_map_lmr", [](GnomeInput::Keys &k) { k.tapButtonMap = QStringLiteral("lmr"); }, true,
            [](S &s) { s.tapMap = S::TapMap::LeftMiddleRight; } },
        { "tap_map_lrm", [](GnomeInput::Keys &k) { k.tapButtonMap = QStringLiteral("lrm"); }, true,
            [](S &s) { s.tapMap = S::TapMap::LeftRightMiddle; } },
        { "click_method_fingers", [](GnomeInput::Keys &k) { k.clickMethod = QStringLiteral("fingers"); }, true,
            [](S &s) { s.clickMethod = S::ClickMethod::Fingers; } },
        { "click_method_areas", [](GnomeInput::Keys &k) { k.clickMethod = QStringLiteral("areas"); }, true,
            [](S &s) { s.clickMethod = S::ClickMethod::Areas; } },
        { "click_method_none", [](GnomeInput::Keys &k) { k.clickMethod = QStringLiteral("none"); }, true,
            [](S &s) { s.clickMethod = S::ClickMethod::None; } },
        { "touchpad_off_sends_nothing", [](GnomeInput::Keys &k) { k.sendEvents = QStringLiteral("disabled"); },
            true, [](S &s) { s.sendEvents = S::SendEvents::Disabled; } },
        { "touchpad_off_with_a_mouse",
            [](GnomeInput::Keys &k) { k.sendEvents = QStringLiteral("disabled-on-external-mouse"); }, true,
            [](S &s) { s.sendEvents = S::SendEvents::DisabledOnExternalMouse; } },
        { "touchpad_off_leaves_mice_on", [](GnomeInput::Keys &k) { k.sendEvents = QStringLiteral("disabled"); },
            false, [](S &s) { s.leftHanded = false; } },
        { "touchpad_middle_emulation_is_its_own",
            [](GnomeInput::Keys &k) {
                k.mouseMiddleEmulation = true;
                k.touchpadMiddleEmulation = false;
            },
            true, [](S &s) { s.middleEmulation = false; } },
    };
    for (const Row &row : rows) {
        GnomeInput::Keys keys;
        row.set(keys);
        DeviceSettings want = row.touchpad ? gnomeTouchpad() : DeviceSettings();
        row.want(want);
        EXPECT_EQ(GnomeInput::settingsFor(keys, device(1, 2, "Device", row.touchpad)), want) << row.name;
    }
}

TEST(DesktopSettings, KWinDevicePropertiesAsTheyAre)
{
    const auto props = [](std::initializer_list<std::pair<const char *, bool>> list) {
        QVariantMap map;
        for (const auto &[key, value] : list)
            map.insert(QString::fromLatin1(key), value);
        map.insert(QStringLiteral("name"), QStringLiteral("Touchpad")); // not a setting
        return map;
    };
    struct Row
    {
        const char *name;
        QVariantMap properties;
        std::function<void(DeviceSettings &)> want;
    };
    const Row rows[] = {
        { "nothing_exported", {}, [](S &) { } },
        { "a_touchpad",
            props({ { "enabled", true }, { "tapToClick", true }, { "tapAndDrag", true }, { "tapDragLock", false },
                { "lmrTapButtonMap", false }, { "clickMethodAreas", false }, { "clickMethodClickfinger", true },
                { "leftHanded", false }, { "middleEmulation", false } }),
            [](S &s) {
                s.sendEvents = S::SendEvents::Enabled;
                s.tapping = true;
                s.tapAndDrag = true;
                s.tapDragLock = false;
                s.tapMap = S::TapMap::LeftRightMiddle;
                s.clickMethod = S::ClickMethod::Fingers;
                s.leftHanded = false;
                s.middleEmulation = false;
            } },
        { "areas_and_lmr", props({ { "clickMethodAreas", true }, { "clickMethodClickfinger", false }, { "lmrTapButtonMap", true } }),
            [](S &s) {
                s.clickMethod = S::ClickMethod::Areas;
                s.tapMap = S::TapMap::LeftMiddleRight;
            } },
        { "neither_method", props({ { "clickMethodAreas", false }, { "clickMethodClickfinger", false } }),
            [](S &s) { s.clickMethod = S::ClickMethod::None; } },
        { "disabled_wins_over_external_mouse",
            props({ { "enabled", false }, { "disableEventsOnExternalMouse", true } }),
            [](S &s) { s.sendEvents = S::SendEvents::Disabled; } },
        { "off_with_an_external_mouse", props({ { "enabled", true }, { "disableEventsOnExternalMouse", true } }),
            [](S &s) { s.sendEvents = S::SendEvents::DisabledOnExternalMouse; } },
        { "left_handed_mouse", props({ { "leftHanded", true }, { "middleEmulation", true } }),
            [](S &s) {
                s.leftHanded = true;
                s.middleEmulation = true;
            } },
    };
    for (const Row &row : rows) {
        DeviceSettings want;
        row.want(want);
        EXPECT_EQ(KdeInput::fromKWin(row.properties), want) << row.name;
    }
}

TEST(DesktopSettings, KcminputrcPerDeviceThenKWinsDefaults)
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
ClickMethod=2
LmrTapButtonMap=true
Enabled=false

[Libinput][2][10][TPPS/2 Elan TrackPoint]
NaturalScroll=false

[Mouse]
X11LibInputXAccelProfileFlat=true
)";
    const QByteArray defaults = R"([Libinput][Defaults][Pointer]
LeftHanded=true
MiddleButtonEmulation=true

[Libinput][Defaults][Touchpad]
TapToClick=true
ClickMethod=1
DisableEventsOnExternalMouse=true
)";
    const QByteArray escaped = "[Libinput][7][8][Mouse \\x5bUSB\\x5d]\nLeftHanded=on\n";
    struct Row
    {
        const char *name;
        QList<QByteArray> files;
        PointerIdentity device;
        std::function<void(DeviceSettings &)> want;
    };
    const PointerIdentity g502 = device(1133, 49291, "Logitech G502 HERO Gaming Mouse");
    const PointerIdentity pad = device(1739, 52781, "MSFT0004:00 06CB:CE2D Touchpad", true);
    const PointerIdentity stick = device(2, 10, "TPPS/2 Elan TrackPoint");
    const Row rows[] = {
        { "device_set_left_handed", { user }, g502, [](S &s) { s.leftHanded = true; } },
        { "another_device_takes_libinputs_defaults", { user },
            device(1133, 49292, "Logitech G502 HERO Gaming Mouse"), [](S &) { } },
        { "touchpad_set_its_own_way", { user }, pad,
            [](S &s) {
                s.leftHanded = false;
                s.tapping = true;
                s.clickMethod = S::ClickMethod::Fingers;
                s.tapMap = S::TapMap::LeftMiddleRight;
                s.sendEvents = S::SendEvents::Disabled;
            } },
        { "nothing_written", {}, device(1, 2, "Mouse"), [](S &) { } },
        { "defaults_for_pointers", { defaults }, stick,
            [](S &s) {
                s.leftHanded = true;
                s.middleEmulation = true;
            } },
        { "own_entry_without_the_key_takes_the_default", { defaults, user }, stick,
            [](S &s) {
                s.leftHanded = true;
                s.middleEmulation = true;
            } },
        { "touchpad_defaults_for_touchpads", { defaults }, device(5, 6, "Touchpad", true),
            [](S &s) {
                s.tapping = true;
                s.clickMethod = S::ClickMethod::Areas;
                s.sendEvents = S::SendEvents::DisabledOnExternalMouse;
            } },
        { "user_overrides_the_system",
            { user, "[Libinput][1133][49291][Logitech G502 HERO Gaming Mouse]\nLeftHanded=false\n" }, g502,
            [](S &s) { s.leftHanded = false; } },
        { "escaped_group_name", { escaped }, device(7, 8, "Mouse [USB]"), [](S &s) { s.leftHanded = true; } },
        { "unknown_click_method_is_left_alone", { "[Libinput][1][2][Pad]\nClickMethod=9\n" },
            device(1, 2, "Pad", true), [](S &) { } },
    };
    for (const Row &row : rows) {
        DeviceSettings want;
        row.want(want);
        EXPECT_EQ(KdeInput::fromKcminputrc(row.files, row.device), want) << row.name;
    }
}

void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

TEST(DesktopSettings, GnomeKeysFromAPrivateStore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store"));
    writeFile(path,
        "[org/gnome/desktop/peripherals/mouse]\nleft-handed=true\n"
        "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=true\nclick-method='fingers'\n"
        "tap-button-map='lmr'\nsend-events='disabled'\nleft-handed='right'\n");
    const auto keys = GnomeInput::read(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(keys) << "the GNOME desktop schemas are not installed";
    EXPECT_TRUE(keys->mouseLeftHanded);
    EXPECT_TRUE(keys->tapToClick);
    EXPECT_EQ(keys->clickMethod, QStringLiteral("fingers"));
    EXPECT_EQ(keys->tapButtonMap, QStringLiteral("lmr"));
    EXPECT_EQ(keys->sendEvents, QStringLiteral("disabled"));
    EXPECT_EQ(keys->touchpadLeftHanded, QStringLiteral("right"));
    EXPECT_TRUE(keys->tapAndDrag) << "the schema's default";
}

// Turned off and on again in the settings while the devices are open: the
// next tap follows.
TEST(DesktopSettings, GnomeChangesAreFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("store"));
    writeFile(path, "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=true\n");
    const auto settings = InputSettings::gnome(QFile::encodeName(path).toStdString());
    ASSERT_TRUE(settings) << "the GNOME desktop schemas are not installed";
    EXPECT_TRUE(settings->followsDesktop());
    int changes = 0;
    settings->onChanged = [&] { ++changes; };
    const PointerIdentity pad = device(1, 2, "Pad", true);
    EXPECT_EQ(settings->of(pad).tapping, true);

    writeFile(path, "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=false\n");
    ASSERT_TRUE(waitFor([&] { return changes > 0; })) << "no change seen";
    EXPECT_EQ(settings->of(pad).tapping, false);

    const int before = changes;
    writeFile(path, "[org/gnome/desktop/peripherals/touchpad]\ntap-to-click=true\n");
    ASSERT_TRUE(waitFor([&] { return changes > before; }));
    EXPECT_EQ(settings->of(pad).tapping, true);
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
