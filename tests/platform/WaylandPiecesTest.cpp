#include "platform/SessionKind.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/CursorGeometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SessionKind, WaylandWhenTheSessionSaysSoOrACompositorIsNamed)
{
    struct Row
    {
        const char *name;
        QByteArray type;
        QByteArray wayland;
        SessionKind want;
    };
    const Row rows[] = {
        { "x11_session", "x11", "", SessionKind::X11 },
        { "nothing_set", "", "", SessionKind::X11 },
        { "tty_session", "tty", "", SessionKind::X11 },
        { "wayland_session", "wayland", "", SessionKind::Wayland },
        { "wayland_session_upper_case", "Wayland", "", SessionKind::Wayland },
        { "compositor_named_without_a_session_type", "", "wayland-0", SessionKind::Wayland },
        { "compositor_named_in_an_x11_session", "x11", "wayland-1", SessionKind::Wayland },
        { "wayland_session_with_xwayland", "wayland", "wayland-0", SessionKind::Wayland },
    };
    for (const Row &row : rows)
        EXPECT_EQ(sessionKind(row.type, row.wayland), row.want) << row.name;
}

TEST(CursorGeometry, StreamPixelsBecomeGlobalPoints)
{
    using CursorGeometry::Point;
    using CursorGeometry::Stream;
    struct Row
    {
        const char *name;
        Stream stream;
        double cx, cy;
        Point origin;
        std::optional<Point> want;
    };
    const Row rows[] = {
        { "primary_at_scale_1", { 0, 0, 1280, 720, 1280, 720 }, 100, 200, { 0, 0 },
            Point{ 100, 200 } },
        { "second_monitor_to_the_right", { 1280, 0, 1024, 768, 1024, 768 }, 10, 20, { 0, 0 },
            Point{ 1290, 20 } },
        { "hidpi_stream_halves_its_pixels", { 0, 0, 1280, 720, 2560, 1440 }, 2000, 1000,
            { 0, 0 }, Point{ 1000, 500 } },
        { "fractional_scale", { 1280, 0, 1024, 768, 1280, 960 }, 640, 480, { 0, 0 },
            Point{ 1280 + 512, 384 } },
        { "primary_on_the_right_makes_the_left_negative", { 0, 0, 1024, 768, 1024, 768 }, 0, 0,
            { 1024, 0 }, Point{ -1024, 0 } },
        { "monitor_above_the_primary", { 0, 0, 1280, 720, 1280, 720 }, 5, 700, { 0, 720 },
            Point{ 5, -20 } },
        { "last_pixel_is_inside", { 0, 0, 1280, 720, 1280, 720 }, 1279, 719, { 0, 0 },
            Point{ 1279, 719 } },
        { "position_past_the_stream_is_another_monitor", { 0, 0, 1280, 720, 1280, 720 }, 1280,
            10, { 0, 0 }, std::nullopt },
        { "negative_position_means_not_here", { 0, 0, 1280, 720, 1280, 720 }, -1, -1, { 0, 0 },
            std::nullopt },
        { "size_not_negotiated_yet", { 0, 0, 1280, 720, 0, 0 }, 10, 10, { 0, 0 },
            std::nullopt },
    };
    for (const Row &row : rows) {
        const auto got = CursorGeometry::toGlobal(row.stream, row.cx, row.cy, row.origin);
        ASSERT_EQ(got.has_value(), row.want.has_value()) << row.name;
        if (got) {
            EXPECT_DOUBLE_EQ(got->x, row.want->x) << row.name;
            EXPECT_DOUBLE_EQ(got->y, row.want->y) << row.name;
        }
    }
}

TEST(CaptureState, SaysWhatIsMissingPositionsFirst)
{
    struct Row
    {
        const char *name;
        PositionAccess positions;
        ClickAccess clicks;
        bool seesPositions;
        bool seesClicks;
        const char *problemHas; // empty: no problem
    };
    const Row rows[] = {
        { "all_seen", PositionAccess::Granted, ClickAccess::Granted, true, true, "" },
        { "not_asked_yet_is_no_problem", PositionAccess::NotAsked, ClickAccess::Granted, true,
            true, "" },
        { "asking_is_no_problem", PositionAccess::Asking, ClickAccess::Granted, true, true, "" },
        { "declined", PositionAccess::Declined, ClickAccess::Granted, false, true, "declined" },
        { "no_cursor_metadata", PositionAccess::Unsupported, ClickAccess::Granted, false, true,
            "X11 session" },
        { "broken_off", PositionAccess::Failed, ClickAccess::Granted, false, true, "again" },
        { "refused_is_not_retried", PositionAccess::Refused, ClickAccess::Granted, false, true,
            "can’t share the screen here" },
        { "positions_win_over_clicks", PositionAccess::Declined, ClickAccess::NoPermission,
            false, false, "declined" },
        { "clicks_need_permission", PositionAccess::Granted, ClickAccess::NoPermission, true,
            false, "Clicks are off" },
        { "permission_names_a_command_or_a_reinstall", PositionAccess::NotAsked,
            ClickAccess::NoPermission, true, false, "udev" },
        { "touchpad_taps_are_not_seen", PositionAccess::Granted, ClickAccess::TouchpadPartly, true,
            true, "Touchpad taps aren’t seen" },
        { "no_pointer_devices", PositionAccess::Granted, ClickAccess::NoDevices, true, false,
            "no mouse" },
        { "another_session_in_front", PositionAccess::Granted, ClickAccess::SessionInactive,
            true, false, "another session" },
        { "only_a_keyboards_touchpad", PositionAccess::Granted, ClickAccess::OnlyWithKeyboard,
            true, false, "built into the keyboard" },
    };
    for (const Row &row : rows) {
        const CaptureStatus status = captureStatus(row.positions, row.clicks);
        EXPECT_EQ(status.positions, row.seesPositions) << row.name;
        EXPECT_EQ(status.clicks, row.seesClicks) << row.name;
        if (*row.problemHas == 0)
            EXPECT_TRUE(status.problem.isEmpty()) << row.name;
        else
            EXPECT_TRUE(status.problem.contains(QString::fromUtf8(row.problemHas)))
                << row.name << ": " << status.problem.toStdString();
    }
}

} // namespace
