#include "platform/SessionKind.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/ClickSourceChoice.h"
#include "platform/wayland/CursorGeometry.h"
#include "platform/wayland/CursorStreams.h"
#include "platform/wayland/PositionSourceChoice.h"
#include "platform/wayland/StreamPlacement.h"
#include "platform/wayland/X11Sessions.h"
#include "platform/wayland/kwin/KdeRestrictions.h"

#include <QFile>
#include <QTemporaryDir>

#include "platform/wayland/kwin/KWinPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// A cursor sample keeps the time its buffer was stamped with, when that is
// on the uptime clock; any other stamp gives way to the time it arrived.
TEST(CursorStreams, SampleTimeIsTheBuffersStampWhenItIsOnTheUptimeClock)
{
    const double now = 1000; // seconds of uptime
    const struct
    {
        const char *name;
        std::int64_t ptsNs;
        double want;
    } rows[] = {
        { "stamped_4ms_ago", 999996000000, 999.996 },
        { "stamped_just_now", 1000000000000, 1000 },
        { "no_stamp", -1, now },
        { "zero_stamp", 0, now },
        { "stamped_in_the_future", 1000500000000, now },
        { "stamped_on_a_clock_of_its_own", 5000000000, now },
        { "older_than_a_buffer_in_hand", 998900000000, now },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(CursorStreams::sampleTime(row.ptsNs, now, {}), row.want);
    }
}

// KWin's cast of a still screen under a moving hardware cursor stamps each
// cursor buffer with the output's last presentation: a stamp no newer than
// the stream's previous buffer says when the screen was shown, not when
// the cursor moved.
TEST(CursorStreams, AStampNoNewerThanTheStreamsLastBufferIsNotTheSamplesTime)
{
    const double now = 1000;
    using Previous = CursorStreams::Previous;
    const struct
    {
        const char *name;
        std::int64_t ptsNs;
        Previous previous;
        double want;
    } rows[] = {
        { "newer_than_the_last_buffer", 999996000000, { 999990000000, 999.990 }, 999.996 },
        { "the_last_frames_presentation_again", 999500000000, { 999500000000, 0 }, now },
        { "the_same_stale_stamp_on_the_next_move", 999500000000, { 999500000000, 999.98 }, now },
        { "older_than_the_last_buffer", 999400000000, { 999500000000, 999.9 }, now },
        { "stamped_before_the_last_sample_arrived", 999950000000, { 999940000000, 999.97 },
            999.97 },
        { "no_stamp_after_a_late_sample", -1, { 999990000000, 999.995 }, now },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(CursorStreams::sampleTime(row.ptsNs, now, row.previous), row.want);
    }
}

// A cursor an app hides (fullscreen video, a game, slides) is not a cursor
// that left: KWin sends id 0 at −1,−1 for both, on the stream the pointer
// was on, so that stream keeps the last position for clicks, not shown,
// until a stream shows the pointer or places it off its screen.
TEST(CursorStreams, AHiddenCursorKeepsItsPlaceUntilAStreamSaysWhereItWent)
{
    struct Report
    {
        std::size_t stream;
        bool described;
        double x, y, at;
    };
    struct Want
    {
        std::size_t stream;
        double x, y, at;
        bool shown;
    };
    const Report shown{ 0, true, 100, 200, 1 };
    const Report hidden{ 0, false, -1, -1, 2 };
    const struct
    {
        const char *name;
        std::vector<Report> reports; // on two 1280×720 streams
        std::optional<Want> want;
    } rows[] = {
        { "seen", { shown }, Want{ 0, 100, 200, 1, true } },
        { "hidden_on_the_only_stream", { shown, hidden }, Want{ 0, 100, 200, 1, false } },
        { "minus_one_with_an_id", { shown, { 0, true, -1, -1, 2 } },
            Want{ 0, 100, 200, 1, false } },
        { "shown_again_where_it_was_keeps_its_time", { shown, hidden, { 0, true, 100, 200, 3 } },
            Want{ 0, 100, 200, 1, true } },
        { "shown_again_elsewhere", { shown, hidden, { 0, true, 300, 20, 3 } },
            Want{ 0, 300, 20, 3, true } },
        { "hidden_then_shown_by_the_neighbour", { shown, hidden, { 1, true, 5, 6, 3 } },
            Want{ 1, 5, 6, 3, true } },
        { "shown_by_the_neighbour_then_gone_from_its_own",
            { shown, { 1, true, 5, 6, 3 }, { 0, false, -1, -1, 3 } }, Want{ 1, 5, 6, 3, true } },
        { "the_neighbours_blank_says_nothing", { shown, { 1, false, -1, -1, 2 } },
            Want{ 0, 100, 200, 1, true } },
        { "hidden_on_both", { shown, hidden, { 1, false, -1, -1, 2 } },
            Want{ 0, 100, 200, 1, false } },
        // Mutter places the pointer off the monitor while the cursor image
        // still overlaps it: that is a pointer that left.
        { "placed_past_the_edge", { shown, { 0, true, 1292, 300, 2 } }, std::nullopt },
        { "placed_past_the_edge_then_blank", { shown, { 0, true, 1292, 300, 2 }, hidden },
            std::nullopt },
        { "placed_left_of_the_edge", { shown, { 0, true, -3, 300, 2 } }, std::nullopt },
        { "blank_before_anything_was_seen", { hidden }, std::nullopt },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<CursorStreams::Sample> latest;
        for (const Report &r : row.reports)
            latest = CursorStreams::follow(
                latest, { r.stream, r.described, r.x, r.y, 1280, 720, r.at });
        EXPECT_EQ(latest.has_value(), row.want.has_value());
        if (!latest || !row.want)
            continue;
        EXPECT_EQ(latest->stream, row.want->stream);
        EXPECT_EQ(latest->x, row.want->x);
        EXPECT_EQ(latest->y, row.want->y);
        EXPECT_EQ(latest->at, row.want->at);
        EXPECT_EQ(latest->shown, row.want->shown);
    }
}

// Mutter puts the pointer in a monitor's stream while the cursor image
// overlaps the monitor, relative to that monitor: near an edge the
// neighbour's stream has it past its own size.
TEST(CursorGeometry, APositionOffItsOwnStreamIsNotOnIt)
{
    struct Row
    {
        const char *name;
        double x, y;
        int pixelWidth, pixelHeight;
        bool on;
    };
    const Row rows[] = {
        { "inside", 100, 200, 1280, 720, true },
        { "top_left_pixel", 0, 0, 1280, 720, true },
        { "last_pixel", 1279, 719, 1280, 720, true },
        { "pointer_just_right_of_the_monitor", 1280, 300, 1280, 720, false },
        { "pointer_half_a_cursor_right_of_the_monitor", 1292, 300, 1280, 720, false },
        { "pointer_just_below_the_monitor", 300, 720, 1280, 720, false },
        { "pointer_left_of_the_monitor", -3, 300, 1024, 768, false },
        { "pointer_above_the_monitor", 300, -1, 1024, 768, false },
        { "kwin_off_its_output", -1, -1, 1280, 720, false },
        { "hidpi_stream_counts_its_pixels", 2000, 1000, 2560, 1440, true },
        { "size_not_negotiated_yet", 10, 10, 0, 0, false },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(CursorGeometry::onStream(row.x, row.y, row.pixelWidth, row.pixelHeight), row.on)
            << row.name;
    }
}

TEST(StreamPlacement, StreamsArePlacedByIdentityNeverByGuess)
{
    using StreamPlacement::Output;
    using StreamPlacement::Stream;
    using Rects = std::vector<std::optional<QRect>>;
    const auto named = [](const char *output, QSize size) {
        return Stream{ std::nullopt, size, QString::fromUtf8(output) };
    };
    const auto at = [](QPoint position, QSize size) { return Stream{ position, size, {} }; };
    const QSize hd(1280, 720);
    // Two 1280×720 outputs side by side, as KWin's virtual ones.
    const std::vector<Output> pair
        = { { "Virtual-0", { 0, 0, 1280, 720 }, hd }, { "Virtual-1", { 1280, 0, 1280, 720 }, hd } };
    // The right one scaled to 1.5.
    const std::vector<Output> scaled
        = { { "Virtual-0", { 0, 0, 1280, 720 }, hd }, { "Virtual-1", { 1280, 0, 853, 480 }, hd } };
    const std::vector<Output> mixed = { { "HDMI-1", { 0, 0, 1280, 720 }, hd },
        { "DP-1", { 1280, 0, 1024, 768 }, { 1024, 768 } } };
    struct Row
    {
        const char *name;
        std::vector<Output> outputs;
        std::vector<Stream> streams;
        Rects want;
        bool complete;
    };
    const Row rows[] = {
        { "whole_workspace_is_placed_at_its_origin", pair, { named("Workspace", { 2560, 720 }) },
            { QRect(0, 0, 2560, 720) }, true },
        { "whole_workspace_without_a_name", pair, { Stream{ {}, { 2560, 720 }, {} } },
            { QRect(0, 0, 2560, 720) }, true },
        { "only_the_right_screen", pair, { named("Virtual-1", hd) }, { QRect(1280, 0, 1280, 720) },
            false },
        { "both_right_chosen_first", pair, { named("Virtual-1", hd), named("Virtual-0", hd) },
            { QRect(1280, 0, 1280, 720), QRect(0, 0, 1280, 720) }, true },
        { "scaled_output_given_in_pixels", scaled, { named("Virtual-1", hd) },
            { QRect(1280, 0, 853, 480) }, false },
        { "scaled_output_beside_another_named", scaled,
            { named("Virtual-0", hd), named("Virtual-1", hd) },
            { QRect(0, 0, 1280, 720), QRect(1280, 0, 853, 480) }, true },
        { "scaled_pixels_match_two_outputs_without_names", scaled, { Stream{ {}, hd, {} } },
            { std::nullopt }, false },
        { "two_same_size_screens_without_names", pair,
            { Stream{ {}, hd, {} }, Stream{ {}, hd, {} } }, { std::nullopt, std::nullopt }, false },
        { "one_of_two_same_size_screens_without_a_name", pair, { Stream{ {}, hd, {} } },
            { std::nullopt }, false },
        { "a_size_that_only_one_output_has", mixed,
            { Stream{ {}, { 1024, 768 }, {} }, Stream{ {}, hd, {} } },
            { QRect(1280, 0, 1024, 768), QRect(0, 0, 1280, 720) }, true },
        { "a_named_stream_takes_its_output_out_of_the_size_pass", pair,
            { Stream{ {}, hd, {} }, named("Virtual-0", hd) },
            { QRect(1280, 0, 1280, 720), QRect(0, 0, 1280, 720) }, true },
        { "gnome_gives_positions", mixed, { at({ 1280, 0 }, { 1024, 768 }), at({ 0, 0 }, hd) },
            { QRect(1280, 0, 1024, 768), QRect(0, 0, 1280, 720) }, true },
        { "a_position_off_every_output_keeps_its_own_size", mixed,
            { at({ 0, 0 }, hd), at({ 3000, 0 }, { 800, 600 }) },
            { QRect(0, 0, 1280, 720), QRect(3000, 0, 800, 600) }, false },
        { "a_gone_output_is_not_guessed", pair, { named("Virtual-0", hd), named("Virtual-2", hd) },
            { QRect(0, 0, 1280, 720), std::nullopt }, false },
        { "the_stream_of_an_unplugged_output_leaves_nothing_out",
            { { "Virtual-0", { 0, 0, 1280, 720 }, hd } },
            { named("Virtual-0", hd), named("Virtual-1", hd) },
            { QRect(0, 0, 1280, 720), std::nullopt }, true },
    };
    for (const Row &row : rows) {
        const auto got = StreamPlacement::place(row.streams, row.outputs);
        EXPECT_EQ(got.streams, row.want) << row.name;
        EXPECT_EQ(got.complete, row.complete) << row.name;
    }

    EXPECT_EQ(StreamPlacement::outputOfNode("kwin-screencast-Virtual-1"), "Virtual-1");
    EXPECT_EQ(StreamPlacement::outputOfNode("meta-screen-cast-src-0"), "");
}

// Positions come only from placed streams: with none, nothing is seen, and
// the status must not say that the pointer is recorded.
TEST(CaptureState, PositionsOnlyWhereAStreamIsPlaced)
{
    using StreamPlacement::Placement;
    const QRect left(0, 0, 1280, 720);
    struct Row
    {
        const char *name;
        Placement placement;
        PositionAccess want;
    };
    const Row rows[] = {
        { "every_screen", { { left, QRect(1280, 0, 1280, 720) }, true }, PositionAccess::Granted },
        { "one_of_two", { { left, std::nullopt }, false }, PositionAccess::Partial },
        { "none_placed", { { std::nullopt, std::nullopt }, false }, PositionAccess::Unplaced },
        { "no_stream", { {}, false }, PositionAccess::Unplaced },
    };
    for (const Row &row : rows)
        EXPECT_EQ(positionAccessOf(row.placement), row.want) << row.name;
}

TEST(CaptureState, SaysWhatIsMissingPositionsFirst)
{
    using Reason = UnreadPointer::Reason;
    const UnreadPointer spare{ QStringLiteral("Spare Mouse"), Reason::NoPermission };
    const UnreadPointer receiver{ QStringLiteral("Wireless Receiver"), Reason::Types };
    const UnreadPointer broken{ QStringLiteral("Broken Mouse"), Reason::OpenFailed };
    struct Row
    {
        const char *name;
        PositionAccess positions;
        ClickState clicks;
        bool seesPositions;
        bool seesClicks;
        bool pending; // the desktop has not answered yet
        const char *problemHas; // empty: no problem
        bool x11Session = true; // the desktop has an X11 session to offer
    };
    const Row rows[] = {
        { "all_seen", PositionAccess::Granted, ClickAccess::Granted, true, true, false, "" },
        { "not_asked_yet_is_no_problem", PositionAccess::NotAsked, ClickAccess::Granted, true, true,
            true, "" },
        // The compositor will give the clicks: what the devices would show
        // is not what a page will get.
        { "the_compositors_clicks_not_asked_yet", PositionAccess::NotAsked, ClickAccess::NotAsked,
            true, true, true, "" },
        { "asking_is_no_problem", PositionAccess::Asking, ClickAccess::Granted, true, true, true,
            "" },
        { "declined", PositionAccess::Declined, ClickAccess::Granted, false, true, false,
            "declined" },
        { "no_cursor_metadata", PositionAccess::Unsupported, ClickAccess::Granted, false, true,
            false, "X11 session" },
        { "no_cursor_metadata_and_no_x11_session", PositionAccess::Unsupported,
            ClickAccess::Granted, false, true, false, "GNOME and KDE Plasma do", false },
        { "part_of_the_desktop_unseen", PositionAccess::Partial, ClickAccess::Granted, true, true,
            false, "Part of the desktop isn’t shared" },
        { "no_shared_screen_placed", PositionAccess::Unplaced, ClickAccess::Granted, false, true,
            false, "can’t be told apart" },
        { "broken_off", PositionAccess::Failed, ClickAccess::Granted, false, true, false, "again" },
        { "refused_is_not_retried", PositionAccess::Refused, ClickAccess::Granted, false, true,
            false, "can’t share the screen here — log in with an X11 session" },
        { "refused_with_no_x11_session", PositionAccess::Refused, ClickAccess::Granted, false,
            true, false, "check that its screen sharing works", false },
        { "positions_win_over_clicks", PositionAccess::Declined, ClickAccess::NoPermission, false,
            false, false, "declined" },
        // The devices not read are named by the status view.
        { "clicks_need_permission", PositionAccess::Granted, { ClickAccess::NoPermission, { spare } },
            true, false, false, "" },
        { "permission_while_asking", PositionAccess::NotAsked,
            { ClickAccess::NoPermission, { spare, receiver } }, true, false, true, "" },
        { "all_failed_to_open_is_not_none_found", PositionAccess::Granted,
            { ClickAccess::OpenFailed, { broken } }, true, false, false, "" },
        { "a_pointer_not_read_goes_before_the_touchpads_defaults", PositionAccess::Granted,
            { ClickAccess::TouchpadDefaults, { receiver } }, true, true, false, "" },
        { "a_state_naming_no_device_still_says_clicks_are_off", PositionAccess::Granted,
            ClickAccess::NoPermission, true, false, false, "Clicks are off" },
        { "touchpad_on_libinputs_defaults", PositionAccess::Granted, ClickAccess::TouchpadDefaults,
            true, true, false, "taps and clicks follow libinput’s defaults" },
        { "no_pointer_devices", PositionAccess::Granted, ClickAccess::NoDevices, true, false, false,
            "no mouse" },
        { "another_session_in_front", PositionAccess::Granted, ClickAccess::SessionInactive,
            true, false, false, "another session" },
        { "only_a_keyboards_touchpad", PositionAccess::Granted,
            { ClickAccess::OnlyWithKeyboard, { receiver } }, true, false, false, "" },
    };
    for (const Row &row : rows) {
        const CaptureStatus status = captureStatus(row.positions, row.clicks, row.x11Session);
        EXPECT_EQ(status.positions, row.seesPositions) << row.name;
        EXPECT_EQ(status.clicks, row.seesClicks) << row.name;
        EXPECT_EQ(status.pending, row.pending) << row.name;
        EXPECT_EQ(status.unread, row.clicks.unread) << row.name;
        // The rule is in the source tree: its command is always found here.
        const bool refused = std::count(row.clicks.unread.begin(), row.clicks.unread.end(), spare);
        EXPECT_EQ(status.enableCommand.contains(QStringLiteral("udevadm")), refused) << row.name;
        if (*row.problemHas == 0)
            EXPECT_TRUE(status.problem.isEmpty()) << row.name;
        else
            EXPECT_TRUE(status.problem.contains(QString::fromUtf8(row.problemHas)))
                << row.name << ": " << status.problem.toStdString();
        if (!row.x11Session) {
            EXPECT_FALSE(status.problem.contains(QStringLiteral("X11"))) << row.name;
        }
    }
}

TEST(X11Sessions, OfferedOnlyForTheDesktopInUse)
{
    using X11Sessions::Entry;
    const Entry gnomeXorg{ "gnome-xorg.desktop", { "GNOME" } };
    const Entry plasma5{ "plasma.desktop", { "KDE" } };
    const Entry plasmaX11{ "plasmax11.desktop", { "KDE" } };
    const Entry xfce{ "xfce.desktop", {} };
    struct Row
    {
        const char *name;
        std::vector<Entry> entries;
        QByteArray desktop; // XDG_CURRENT_DESKTOP
        bool want;
    };
    const Row rows[] = {
        { "gnome_48_with_its_xorg_session", { gnomeXorg, xfce }, "GNOME", true },
        { "gnome_50_has_none", {}, "GNOME", false },
        { "gnome_50_beside_another_desktops_x11_session", { xfce, plasmaX11 }, "GNOME", false },
        { "ubuntu_names_two_desktops", { gnomeXorg }, "ubuntu:GNOME", true },
        { "names_are_matched_without_case", { gnomeXorg }, "gnome", true },
        { "plasma_5", { plasma5 }, "KDE", true },
        { "plasma_6_x11_session", { plasmaX11 }, "KDE", true },
        { "plasma_6_8_has_none", { gnomeXorg }, "KDE", false },
        { "entry_without_desktop_names_by_its_file", { xfce }, "XFCE", true },
        { "no_desktop_named_any_session_counts", { xfce }, "", true },
        { "no_desktop_named_and_no_session", {}, "", false },
    };
    for (const Row &row : rows)
        EXPECT_EQ(X11Sessions::offered(row.entries, row.desktop), row.want) << row.name;
}

TEST(X11Sessions, ReadsTheDesktopNamesOfEachEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    write("gnome-xorg.desktop",
        "[Desktop Entry]\nName=GNOME on Xorg\nExec=gnome-session\nDesktopNames=GNOME;\n");
    write("plasmax11.desktop",
        "[Desktop Entry]\nDesktopNames=KDE\n[Desktop Action x]\nDesktopNames=Other\n");
    write("xfce.desktop", "[Desktop Entry]\nName=Xfce Session\n");
    write("README", "DesktopNames=NotAnEntry\n");

    auto entries = X11Sessions::installed(dir.path());
    std::sort(entries.begin(), entries.end(),
        [](const auto &a, const auto &b) { return a.file < b.file; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].file, "gnome-xorg.desktop");
    EXPECT_EQ(entries[0].desktopNames, QStringList{ "GNOME" });
    EXPECT_EQ(entries[1].desktopNames, QStringList{ "KDE" });
    EXPECT_TRUE(entries[2].desktopNames.isEmpty());
    EXPECT_TRUE(X11Sessions::installed(dir.filePath("none")).empty());
}

} // namespace

TEST(StreamPlacement, TheMappingIdNamesTheOutputWhereItIsOne)
{
    using StreamPlacement::Output;
    using StreamPlacement::Stream;
    const QSize hd(1280, 720);
    const std::vector<Output> outputs
        = { { "DP-1", { 0, 0, 1280, 720 }, hd }, { "HDMI-A-1", { 1280, 0, 1280, 720 }, hd } };
    struct Row
    {
        const char *name;
        const char *mappingId; // the portal's stream property
        const char *mediaName; // the PipeWire node's
        const char *wantOutput;
        std::optional<QRect> wantPlace; // the stream given the 1280×720 size only
    };
    const Row rows[] = {
        { "plasma_development_names_the_connector", "HDMI-A-1", "kwin-screencast-HDMI-A-1",
            "HDMI-A-1", QRect(1280, 0, 1280, 720) },
        { "the_connector_before_the_node_is_described", "HDMI-A-1", "", "HDMI-A-1",
            QRect(1280, 0, 1280, 720) },
        { "the_connector_before_a_node_name_saying_otherwise", "DP-1", "kwin-screencast-HDMI-A-1",
            "DP-1", QRect(0, 0, 1280, 720) },
        { "plasma_6_without_one_names_it_by_the_node", "", "kwin-screencast-DP-1", "DP-1",
            QRect(0, 0, 1280, 720) },
        { "gnome_gives_an_id_of_its_own", "17", "meta-screen-cast-src-0", "", std::nullopt },
        { "a_gone_output_is_still_not_guessed", "DP-2", "kwin-screencast-DP-2", "DP-2",
            std::nullopt },
        { "nothing_names_it", "", "", "", std::nullopt },
    };
    for (const Row &row : rows) {
        const QString output = StreamPlacement::outputOfStream(
            QString::fromUtf8(row.mappingId), QString::fromUtf8(row.mediaName), outputs);
        EXPECT_EQ(output, QString::fromUtf8(row.wantOutput)) << row.name;
        // One of two same-size streams: only its name can place it.
        const auto placed = StreamPlacement::place(
            { Stream{ std::nullopt, hd, output }, Stream{ std::nullopt, hd, {} } }, outputs);
        EXPECT_EQ(placed.streams.front(), row.wantPlace) << row.name;
    }
}

namespace {

TEST(PositionSourceChoice, TheCompositorsOwnWordFirstThenTheCast)
{
    using K = PositionSourceKind;
    const std::optional<K> none;
    struct Row
    {
        const char *name;
        bool gnomeShell;
        bool kwin;
        QByteArray forced; // VORN_WAYLAND_POSITIONS
        std::set<K> failed;
        std::optional<K> want;
    };
    const Row rows[] = {
        { "kde", false, true, "", {}, K::KWinScript },
        { "gnome", true, false, "", {}, K::ShellExtension },
        { "other_compositor", false, false, "", {}, K::ScreenCast },
        { "kde_script_failed", false, true, "", { K::KWinScript }, K::ScreenCast },
        { "gnome_extension_failed", true, false, "", { K::ShellExtension }, K::ScreenCast },
        { "everything_failed", false, true, "", { K::KWinScript, K::ScreenCast }, none },
        { "cast_failed_elsewhere", false, false, "", { K::ScreenCast }, none },
        { "forced_cast_on_kde", false, true, "screencast", {}, K::ScreenCast },
        { "forced_cast_on_gnome", true, false, " ScreenCast\n", {}, K::ScreenCast },
        { "forced_kwin_not_offered", false, false, "kwin", {}, K::KWinScript },
        // A forced source's failure shows, with no other source over it.
        { "forced_kwin_failed", false, true, "kwin", { K::KWinScript }, none },
        { "forced_gnome", false, true, "gnome", {}, K::ShellExtension },
        { "unknown_value_forces_nothing", false, true, "portal", {}, K::KWinScript },
        { "empty_value_forces_nothing", true, false, "", {}, K::ShellExtension },
    };
    for (const Row &row : rows) {
        PositionSourceOffer offer;
        offer.gnomeShell = row.gnomeShell;
        offer.kwin = row.kwin;
        offer.forced = forcedPositionSource(row.forced);
        EXPECT_EQ(choosePositionSource(offer, row.failed), row.want) << row.name;
    }
}

// The compositor's own clicks where its source serves, the devices
// everywhere else: never a session without a click source.
TEST(ClickSourceChoice, TheCompositorsEventsFirstThenTheDevices)
{
    using K = ClickSourceKind;
    using P = PositionSourceKind;
    struct Row
    {
        const char *name;
        std::optional<P> positions; // serving now
        bool kwinPlugin;
        QByteArray forced; // VORN_WAYLAND_CLICKS
        std::set<K> failed;
        K want;
    };
    const Row rows[] = {
        { "gnome_extension_serves_both", P::ShellExtension, false, "", {}, K::ShellExtension },
        { "gnome_fell_back_to_the_cast", P::ScreenCast, false, "", {}, K::Devices },
        { "gnome_43_cast", P::ScreenCast, false, "", {}, K::Devices },
        { "no_position_source", std::nullopt, false, "", {}, K::Devices },
        { "kde_script_without_plugin", P::KWinScript, false, "", {}, K::Devices },
        { "kde_plugin", P::KWinScript, true, "", {}, K::KWinPlugin },
        { "kde_plugin_beside_the_cast", P::ScreenCast, true, "", {}, K::KWinPlugin },
        { "kde_plugin_failed", P::KWinScript, true, "", { K::KWinPlugin }, K::Devices },
        { "gnome_clicks_failed", P::ShellExtension, false, "", { K::ShellExtension }, K::Devices },
        { "forced_devices_on_gnome", P::ShellExtension, false, " Devices\n", {}, K::Devices },
        { "forced_gnome_not_serving", P::ScreenCast, false, "gnome", {}, K::Devices },
        { "forced_kwin_over_gnome", P::ShellExtension, true, "kwin", {}, K::KWinPlugin },
        { "unknown_value_forces_nothing", P::ShellExtension, false, "mouse", {}, K::ShellExtension },
    };
    for (const Row &row : rows) {
        ClickSourceOffer offer;
        offer.positions = row.positions;
        offer.kwinPlugin = row.kwinPlugin;
        offer.forced = forcedClickSource(row.forced);
        EXPECT_EQ(chooseClickSource(offer, row.failed), row.want) << row.name;
    }
}

// Before anyone tracked, the session says where the first capture's clicks
// will come from: GNOME Shell's wherever the shell has not said its
// extension will not serve, KWin's wherever its plugin is installed.
TEST(ClickSourceChoice, BeforeTheFirstCaptureTheSourceItWillStartWith)
{
    using K = ClickSourceKind;
    struct Row
    {
        const char *name;
        bool gnomeShell; // a shell that takes the helper's extension
        bool shellServes; // it has not said the extension will not serve
        bool kwin;
        bool kwinPlugin;
        QByteArray positions; // VORN_WAYLAND_POSITIONS
        QByteArray clicks; // VORN_WAYLAND_CLICKS
        K want;
    };
    const Row rows[] = {
        { "gnome_45_and_later", true, true, false, false, "", "", K::ShellExtension },
        { "gnome_extension_turned_off", true, false, false, false, "", "", K::Devices },
        { "gnome_43", false, true, false, false, "", "", K::Devices },
        { "plasma_6_with_the_plugin", false, true, true, true, "", "", K::KWinPlugin },
        { "plasma_5_without_one", false, true, true, false, "", "", K::Devices },
        { "no_compositor_of_ours", false, true, false, false, "", "", K::Devices },
        { "positions_forced_to_the_cast_on_gnome", true, true, false, false, "screencast", "",
            K::Devices },
        { "clicks_forced_to_the_devices", true, true, false, false, "", "devices", K::Devices },
        { "gnome_forced_though_it_said_it_wont_serve", true, false, false, false, "gnome", "",
            K::Devices },
    };
    for (const Row &row : rows) {
        PositionSourceOffer positions;
        positions.gnomeShell = row.gnomeShell;
        positions.kwin = row.kwin;
        positions.forced = forcedPositionSource(row.positions);
        ClickSourceOffer clicks;
        clicks.kwinPlugin = row.kwinPlugin;
        clicks.forced = forcedClickSource(row.clicks);
        EXPECT_EQ(firstClickSource(positions, row.shellServes, clicks), row.want) << row.name;
    }
}

} // namespace

namespace {

TEST(KdeRestrictions, ScriptsAreForbiddenWhereKioskSaysSo)
{
    struct Row
    {
        const char *name;
        std::vector<QByteArray> files; // system first, the user's last
        bool want;
    };
    const QByteArray shellOff = "[KDE Action Restrictions]\nshell_access=false\n";
    const QByteArray lockedOff = "[KDE Action Restrictions][$i]\nshell_access=false\n";
    const QByteArray userOn = "[KDE Action Restrictions]\nshell_access=true\n";
    const Row rows[] = {
        { "no_files", {}, false },
        { "other_groups_only", { "[General]\nshell_access=false\n" }, false },
        { "shell_access_off", { shellOff }, true },
        { "console_off", { "[KDE Action Restrictions]\nplasma-desktop/scripting_console=false\n" },
            true },
        { "other_restriction_off", { "[KDE Action Restrictions]\naction/file_print=false\n" }, false },
        { "spaces_and_case", { "[KDE Action Restrictions]\n shell_access = False \n" }, true },
        { "allowed_explicitly", { "[KDE Action Restrictions]\nshell_access=true\n" }, false },
        { "user_lifts_a_system_restriction", { shellOff, userOn }, false },
        { "user_cannot_lift_a_locked_group", { lockedOff, userOn }, true },
        { "user_cannot_lift_a_locked_key",
            { "[KDE Action Restrictions]\nshell_access[$i]=false\n", userOn }, true },
        { "user_restricts", { userOn, shellOff }, true },
        { "key_in_a_later_group_does_not_count",
            { "[KDE Action Restrictions]\n[Other]\nshell_access=false\n" }, false },
    };
    for (const Row &row : rows)
        EXPECT_EQ(kwinScriptsRestricted(row.files), row.want) << row.name;
}

} // namespace

// What the helper reads of its KWin plugin and of the running KWin before
// it asks KWin to load it: the release each names, and the words when they
// differ; and the button numbers of KWin's reports.
TEST(KWinPlugin, ReleasesAndWhetherTheyFit)
{
    using namespace KWinPlugin;
    EXPECT_EQ(releaseOfIid(QStringLiteral("org.kde.kwin.PluginFactoryInterface6.3.6")), QStringLiteral("6.3.6"));
    EXPECT_EQ(releaseOfIid(QStringLiteral("org.kde.kwin.PluginFactoryInterface")), QString());
    EXPECT_EQ(releaseOfIid(QStringLiteral("org.kde.kwin.EffectFactory6.3.6")), QString());
    const QByteArray maps = "55d0-55d1 r--p 00000000 08:01 12 /tmp/vorn-kde-x/kwin_wayland\n"
                            "7f00-7f10 r-xp 00000000 08:01 34 /usr/lib/x86_64-linux-gnu/libkwin.so.6.7.4\n"
                            "7f20-7f30 r-xp 00000000 08:01 35 /usr/lib/x86_64-linux-gnu/libkwineffects.so.5.27.5\n";
    EXPECT_EQ(releaseInMaps(maps), QStringLiteral("6.7.4"));
    EXPECT_EQ(releaseInMaps("7f00-7f10 r-xp 0 08:01 34 /usr/lib/libkwin.so.6\n"), QString());
    EXPECT_EQ(releaseInMaps({}), QString());
    EXPECT_EQ(misfit(QStringLiteral("6.3.6"), QStringLiteral("6.3.6")), QString());
    EXPECT_EQ(misfit(QStringLiteral("6.3.6"), QString()), QString()); // KWin checks for itself
    EXPECT_EQ(misfit(QStringLiteral("6.3.6"), QStringLiteral("6.7.4")),
        QStringLiteral("this Vorn Helper is made for KWin 6.3.6, not your KWin 6.7.4: install the "
                       "Vorn Helper package made for your system"));
}

TEST(KWinPlugin, ButtonsByEvdevCodeElseByQtsButton)
{
    struct Row { quint32 code, qt; std::optional<qint64> number; };
    const Row rows[] = {
        { 0x110, 0x01, 0 }, { 0x111, 0x02, 1 }, { 0x112, 0x04, 2 }, { 0x113, 0x08, 3 },
        { 0x114, 0x10, 4 }, { 0x115, 0x20, 5 },
        // A left-handed mouse: libinput has swapped the codes, Qt's button follows.
        { 0x111, 0x01, 1 },
        // No code from KWin: Qt's button.
        { 0, 0x02, 1 }, { 0, 0x10, 4 }, { 0, 0x40, std::nullopt },
        // Codes that are no mouse button.
        { 0x14a, 0x01, std::nullopt }, { 30, 0x01, std::nullopt },
    };
    for (const Row &row : rows)
        EXPECT_EQ(KWinPlugin::buttonNumber(row.code, row.qt), row.number) << std::hex << row.code;
}
