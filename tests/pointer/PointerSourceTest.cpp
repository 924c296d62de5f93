#include "pointer/PointerSource.h"
#include "FakeDesktop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

void PrintTo(const PointerEvent &e, std::ostream *os)
{
    static const char *const kinds[] = { "move", "down", "up" };
    *os << kinds[int(e.kind)] << "(t=" << std::fixed << e.t << " " << e.x << "," << e.y;
    if (e.kind != PointerEvent::Kind::Move)
        *os << " button " << e.button;
    *os << ")";
}

namespace {

using Events = std::vector<PointerEvent>;

// One thing that happens to the source, and the events it must emit then.
struct Step
{
    enum class Op {
        Start,
        Stop,
        Clock,
        Position,
        OffScreen,
        Unreadable,
        ReadAt,
        PlacedAt,
        Buttons,
        Tick,
        Monitor,
        Listen,
        Deafen
    };
    Op op;
    double a = 0;
    double b = 0;
    PointerEvent event{};
    Events expect{};

    Step emits(Events events) const
    {
        Step s = *this;
        s.expect = std::move(events);
        return s;
    }
};

Step start()
{
    return { Step::Op::Start };
}
Step stop()
{
    return { Step::Op::Stop };
}
Step at(double seconds)
{
    return { Step::Op::Clock, seconds };
}
Step pointerAt(double x, double y)
{
    return { Step::Op::Position, x, y };
}
// The desktop cannot see the pointer (it is on a screen that is not
// shared) until the next pointerAt(); it still reads the buttons.
Step offScreen()
{
    return { Step::Op::OffScreen };
}
// The desktop cannot read the pointer, buttons included, until the next
// pointerAt().
Step unreadable()
{
    return { Step::Op::Unreadable };
}
// Readings from now on were taken at this uptime (seconds), before the tick
// that handles them.
Step readAt(double seconds)
{
    return { Step::Op::ReadAt, seconds };
}
// The pointer has been where it is since this uptime (a cursor sample's).
Step placedAt(double seconds)
{
    return { Step::Op::PlacedAt, seconds };
}
Step holding(quint32 mask)
{
    return { Step::Op::Buttons, double(mask) };
}
Step tick()
{
    return { Step::Op::Tick };
}
Step monitor(PointerEvent e)
{
    return { Step::Op::Monitor, 0, 0, e };
}
Step listen()
{
    return { Step::Op::Listen };
}
Step deafen()
{
    return { Step::Op::Deafen };
}

PointerEvent move(double t, double x, double y)
{
    return PointerEvent::move(t, x, y);
}
PointerEvent down(double t, double x, double y, qint64 b)
{
    return PointerEvent::down(t, x, y, b);
}
PointerEvent up(double t, double x, double y, qint64 b)
{
    return PointerEvent::up(t, x, y, b);
}
// Button events the desktop could not place.
PointerEvent unplacedDown(double t, qint64 b)
{
    return PointerDesktop::unplaced(PointerEvent::Kind::Down, t, b);
}
PointerEvent unplacedUp(double t, qint64 b)
{
    return PointerDesktop::unplaced(PointerEvent::Kind::Up, t, b);
}

bool same(const PointerEvent &a, const PointerEvent &b)
{
    return a.kind == b.kind && std::abs(a.t - b.t) < 1e-6 && a.x == b.x && a.y == b.y
        && a.button == b.button;
}

struct Scenario
{
    std::string name;
    std::vector<Step> steps;
};

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

// A click whose press and release each reach the source `lateMs` after
// they happened, as when its process was not scheduled meanwhile: the
// events stamped when the button moved, the poll stamped when it ran, one
// path's report handled before the other's.
Scenario lateClick(double lateMs, bool eventsFirst)
{
    const double pressed = 1000100, released = pressed + lateMs + 100;
    const auto handled = [&](double ms, quint32 mask, PointerEvent event) {
        const double polledAt = ms + lateMs;
        const PointerEvent polled{ event.kind, polledAt, 0, 0, 0 };
        std::vector<Step> steps{ at(polledAt / 1000), holding(mask) };
        if (eventsFirst) {
            steps.push_back(monitor(event).emits({ event }));
            steps.push_back(tick());
        } else {
            steps.push_back(tick().emits({ polled }));
            steps.push_back(monitor(event));
        }
        return steps;
    };
    Scenario s{ std::string("click_late_by_") + std::to_string(int(lateMs)) + "ms_"
            + (eventsFirst ? "events_first" : "poll_first"),
        { start().emits({ move(1000000, 0, 0) }) } };
    for (const auto &part : { handled(pressed, 0b1, down(pressed, 0, 0, 0)),
             handled(released, 0, up(released, 0, 0, 0)) })
        s.steps.insert(s.steps.end(), part.begin(), part.end());
    return s;
}

// Times: the clock starts at 1000 s, so the immediate poll of a start is
// stamped 1000000 ms.
const Scenario scenarios[] = {
    { "first_poll_moves_at_once_then_nothing_at_rest",
        {
            pointerAt(10, 20),
            start().emits({ move(1000000, 10, 20) }),
            at(1000.050),
            tick(),
            at(1000.500),
            tick(),
        } },
    { "moves_are_spaced_by_a_thirtieth",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.010),
            pointerAt(1, 0),
            tick(),
            at(1000.030),
            pointerAt(2, 0),
            tick(),
            at(1000.034),
            pointerAt(3, 0),
            tick().emits({ move(1000034, 3, 0) }),
            at(1000.050),
            pointerAt(4, 0),
            tick(),
            at(1000.0674),
            tick().emits({ move(1000067.4, 4, 0) }),
        } },
    { "a_pointer_that_returns_to_the_last_reported_spot_is_at_rest",
        {
            pointerAt(5, 5),
            start().emits({ move(1000000, 5, 5) }),
            at(1000.010),
            pointerAt(6, 5),
            tick(),
            at(1000.020),
            pointerAt(5, 5),
            tick(),
            at(1000.100),
            tick(),
        } },
    { "restart_within_a_thirtieth_waits_for_the_next_due_tick",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.010),
            stop(),
            at(1000.020),
            start(),
            at(1000.040),
            tick().emits({ move(1000040, 0, 0) }),
        } },
    { "restart_reports_the_resting_position_again",
        {
            start().emits({ move(1000000, 0, 0) }),
            stop(),
            at(1001),
            start().emits({ move(1001000, 0, 0) }),
        } },
    { "button_held_at_start_gives_only_its_release",
        {
            holding(0b1),
            start().emits({ move(1000000, 0, 0) }),
            at(1000.100),
            tick(),
            holding(0),
            at(1000.200),
            tick().emits({ up(1000200, 0, 0, 0) }),
        } },
    { "poll_reports_transitions_in_button_order_before_the_move",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.100),
            pointerAt(7, 8),
            holding(0b10110),
            tick().emits({ down(1000100, 7, 8, 1), down(1000100, 7, 8, 2), down(1000100, 7, 8, 4),
                move(1000100, 7, 8) }),
            at(1000.200),
            holding(0b00100),
            tick().emits({ up(1000200, 7, 8, 1), up(1000200, 7, 8, 4) }),
        } },
    { "click_seen_by_monitor_then_poll_is_reported_once",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000003, 50, 60, 0)).emits({ down(1000003, 50, 60, 0) }),
            at(1000.008),
            holding(0b1),
            tick(),
            monitor(up(1000040, 50, 60, 0)).emits({ up(1000040, 50, 60, 0) }),
            at(1000.050),
            holding(0),
            tick(),
        } },
    { "poll_first_then_an_earlier_stamped_monitor_event_is_reported_once",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.010),
            holding(0b10),
            tick().emits({ down(1000010, 0, 0, 1) }),
            monitor(down(1000006, 0, 0, 1)),
            at(1000.090),
            holding(0),
            tick().emits({ up(1000090, 0, 0, 1) }),
            monitor(up(1000085, 0, 0, 1)),
        } },
    // One path's own events are never each other's twins: a quick second
    // click comes out whole, and so does the click after it.
    { "a_quick_second_click_from_the_devices_comes_out_whole",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(up(1000190, 0, 0, 0)).emits({ up(1000190, 0, 0, 0) }),
            monitor(down(1000200, 0, 0, 0)).emits({ down(1000200, 0, 0, 0) }),
            monitor(up(1000240, 0, 0, 0)).emits({ up(1000240, 0, 0, 0) }),
            monitor(down(1000800, 0, 0, 0)).emits({ down(1000800, 0, 0, 0) }),
            monitor(up(1000900, 0, 0, 0)).emits({ up(1000900, 0, 0, 0) }),
        } },
    { "a_quick_second_click_from_the_poll_comes_out_whole",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.100),
            holding(0b1),
            tick().emits({ down(1000100, 0, 0, 0) }),
            at(1000.125),
            holding(0),
            tick().emits({ up(1000125, 0, 0, 0) }),
            at(1000.150),
            holding(0b1),
            tick().emits({ down(1000150, 0, 0, 0) }),
            at(1000.175),
            holding(0),
            tick().emits({ up(1000175, 0, 0, 0) }),
        } },
    // The same quick clicks seen by both paths, the poll's view of each
    // transition within 60 ms of the device's: each comes out once.
    { "quick_clicks_seen_by_both_paths_come_out_once_each",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(up(1000190, 0, 0, 0)).emits({ up(1000190, 0, 0, 0) }),
            monitor(down(1000200, 0, 0, 0)).emits({ down(1000200, 0, 0, 0) }),
            at(1000.205),
            holding(0b1),
            tick(),
            monitor(up(1000240, 0, 0, 0)).emits({ up(1000240, 0, 0, 0) }),
            at(1000.245),
            holding(0),
            tick(),
            // The poll first, the device's twin after it, stamped earlier.
            at(1000.805),
            holding(0b1),
            tick().emits({ down(1000805, 0, 0, 0) }),
            monitor(down(1000800, 0, 0, 0)),
            at(1000.905),
            holding(0),
            tick().emits({ up(1000905, 0, 0, 0) }),
            monitor(up(1000900, 0, 0, 0)),
        } },
    { "other_buttons_and_the_other_direction_are_not_duplicates",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(down(1000101, 0, 0, 1)).emits({ down(1000101, 0, 0, 1) }),
            monitor(up(1000102, 0, 0, 0)).emits({ up(1000102, 0, 0, 0) }),
            monitor(down(1000103, 0, 0, 7)).emits({ down(1000103, 0, 0, 7) }),
        } },
    { "poll_ignores_buttons_above_4_and_the_monitors_report_them",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.100),
            holding(0b1100000),
            tick(),
            monitor(down(1000098, 0, 0, 5)).emits({ down(1000098, 0, 0, 5) }),
            at(1000.200),
            holding(0b1100001),
            tick().emits({ down(1000200, 0, 0, 0) }),
        } },
    { "reports_while_unheard_still_suppress_their_twins",
        {
            deafen(),
            start(),
            monitor(down(1000005, 0, 0, 0)),
            listen(),
            at(1000.010),
            holding(0b1),
            tick(),
            at(1000.100),
            holding(0),
            tick().emits({ up(1000100, 0, 0, 0) }),
        } },
    { "an_unreadable_pointer_is_neither_moved_nor_released",
        {
            pointerAt(5, 5),
            holding(0b1),
            start().emits({ move(1000000, 5, 5) }),
            at(1000.100),
            unreadable(),
            tick(),
            at(1000.200),
            pointerAt(5, 5),
            holding(0b1),
            tick(),
            at(1000.300),
            holding(0),
            tick().emits({ up(1000300, 5, 5, 0) }),
        } },
    { "buttons_held_at_the_first_reading_after_an_unreadable_start_are_not_presses",
        {
            unreadable(),
            start(),
            at(1000.100),
            tick(),
            pointerAt(9, 9),
            holding(0b1),
            at(1000.200),
            tick().emits({ move(1000200, 9, 9) }),
            at(1000.300),
            holding(0),
            tick().emits({ up(1000300, 9, 9, 0) }),
        } },
    { "records_survive_a_stop",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000010, 0, 0, 2)).emits({ down(1000010, 0, 0, 2) }),
            stop(),
            at(1000.020),
            holding(0b100),
            start(),
            monitor(down(1000030, 0, 0, 2)),
            monitor(up(1000040, 0, 0, 2)).emits({ up(1000040, 0, 0, 2) }),
        } },
    // Under load a reading the poll took before a release can be handled
    // after the release's event: it still shows the button held, and must
    // not press it again (which would swallow the next real press).
    { "a_reading_taken_before_a_release_already_reported_presses_nothing",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(up(1000350, 0, 0, 0)).emits({ up(1000350, 0, 0, 0) }),
            at(1000.370),
            readAt(1000.340),
            holding(0b1),
            tick(),
            readAt(1000.360),
            holding(0),
            tick(),
            monitor(down(1000430, 0, 0, 0)).emits({ down(1000430, 0, 0, 0) }),
            monitor(up(1000480, 0, 0, 0)).emits({ up(1000480, 0, 0, 0) }),
        } },
    lateClick(80, true),
    lateClick(80, false),
    lateClick(150, true),
    lateClick(150, false),
    lateClick(300, true),
    lateClick(300, false),
    { "double_click_100ms_apart_seen_by_both_paths_is_two_clicks",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            at(1000.105),
            holding(0b1),
            tick(),
            monitor(up(1000150, 0, 0, 0)).emits({ up(1000150, 0, 0, 0) }),
            at(1000.155),
            holding(0),
            tick(),
            at(1000.205),
            holding(0b1),
            tick().emits({ down(1000205, 0, 0, 0) }),
            monitor(down(1000200, 0, 0, 0)),
            at(1000.255),
            holding(0),
            tick().emits({ up(1000255, 0, 0, 0) }),
            monitor(up(1000250, 0, 0, 0)),
        } },
    { "double_click_inside_a_stall_comes_as_events_only_and_is_two_clicks",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.400),
            tick(),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(up(1000150, 0, 0, 0)).emits({ up(1000150, 0, 0, 0) }),
            monitor(down(1000200, 0, 0, 0)).emits({ down(1000200, 0, 0, 0) }),
            monitor(up(1000250, 0, 0, 0)).emits({ up(1000250, 0, 0, 0) }),
        } },
    { "press_and_release_between_ticks_come_as_events_only",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000101, 0, 0, 1)).emits({ down(1000101, 0, 0, 1) }),
            monitor(up(1000104, 0, 0, 1)).emits({ up(1000104, 0, 0, 1) }),
            at(1000.108),
            tick(),
        } },
    { "a_late_event_for_a_button_held_at_start_is_no_press",
        {
            holding(0b1),
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(999950, 0, 0, 0)),
            monitor(up(1000200, 0, 0, 0)).emits({ up(1000200, 0, 0, 0) }),
            at(1000.205),
            holding(0),
            tick(),
        } },
    // A move the poll sent on waking is out; the press it stalled behind
    // cannot go before it, and takes its time. Its release is as much
    // later, so the click does not shrink to nothing.
    { "a_press_stamped_before_a_move_already_sent_is_raised_and_keeps_its_length",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.200),
            pointerAt(5, 5),
            tick().emits({ move(1000200, 5, 5) }),
            monitor(down(1000050, 5, 5, 0)).emits({ down(1000200, 5, 5, 0) }),
            monitor(up(1000110, 5, 5, 0)).emits({ up(1000260, 5, 5, 0) }),
            at(1000.270),
            tick(),
            monitor(down(1000300, 5, 5, 0)).emits({ down(1000300, 5, 5, 0) }),
            monitor(up(1000350, 5, 5, 0)).emits({ up(1000350, 5, 5, 0) }),
        } },
    // A reading taken on another thread is handled later: its move has the
    // reading's time, and a press made after the reading is not raised.
    { "a_move_has_the_time_its_reading_was_taken",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.200),
            readAt(1000.180),
            pointerAt(5, 5),
            tick().emits({ move(1000180, 5, 5) }),
            monitor(down(1000190, 5, 5, 0)).emits({ down(1000190, 5, 5, 0) }),
        } },
    // A cursor sample is stamped when the compositor took it; one held back
    // to space the moves goes out no sooner than the spacing allows.
    { "a_move_has_the_time_the_pointer_was_seen_there_spaced_a_thirtieth",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.010),
            pointerAt(5, 5),
            placedAt(1000.005),
            tick(),
            at(1000.040),
            tick().emits({ move(1000000 + 1000.0 / 30, 5, 5) }),
            at(1000.100),
            pointerAt(9, 9),
            placedAt(1000.090),
            tick().emits({ move(1000090, 9, 9) }),
        } },
    { "the_first_move_is_stamped_at_the_start_however_long_the_pointer_rested",
        {
            pointerAt(5, 5),
            placedAt(990),
            start().emits({ move(1000000, 5, 5) }),
        } },
    // Off the shared screens the desktop still reads the buttons: a press
    // made there counts as reported, so none comes out where the pointer
    // comes back, and its release is not sent either.
    { "press_off_the_shared_screens_then_dragged_onto_one_gives_no_down",
        {
            pointerAt(5, 5),
            start().emits({ move(1000000, 5, 5) }),
            at(1000.100),
            offScreen(),
            holding(0b1),
            tick(),
            at(1000.200),
            pointerAt(50, 60),
            tick().emits({ move(1000200, 50, 60) }),
            at(1000.300),
            holding(0),
            tick(),
            at(1000.400),
            holding(0b1),
            tick().emits({ down(1000400, 50, 60, 0) }),
        } },
    { "press_event_off_the_shared_screens_then_dragged_onto_one_gives_no_down",
        {
            pointerAt(5, 5),
            start().emits({ move(1000000, 5, 5) }),
            offScreen(),
            monitor(unplacedDown(1000100, 0)),
            at(1000.105),
            holding(0b1),
            tick(),
            at(1000.200),
            pointerAt(50, 60),
            tick().emits({ move(1000200, 50, 60) }),
            monitor(up(1000300, 50, 60, 0)),
            at(1000.305),
            holding(0),
            tick(),
        } },
    // A click that went out gets its `up` where the pointer was last seen,
    // when it is released, not when the pointer comes back.
    { "press_on_a_shared_screen_released_off_them_ends_at_the_last_known_point",
        {
            pointerAt(5, 5),
            start().emits({ move(1000000, 5, 5) }),
            at(1000.100),
            holding(0b1),
            tick().emits({ down(1000100, 5, 5, 0) }),
            at(1000.150),
            pointerAt(40, 40),
            tick().emits({ move(1000150, 40, 40) }),
            at(1000.200),
            offScreen(),
            tick(),
            at(1000.300),
            holding(0),
            tick().emits({ up(1000300, 40, 40, 0) }),
            at(1000.400),
            pointerAt(70, 70),
            tick().emits({ move(1000400, 70, 70) }),
        } },
    // As when a device closes with the button held while the pointer is off
    // the shared screens: its release comes at once, without a position.
    { "an_unplaced_release_event_ends_the_click_at_the_last_known_point",
        {
            pointerAt(5, 5),
            start().emits({ move(1000000, 5, 5) }),
            monitor(down(1000100, 5, 5, 2)).emits({ down(1000100, 5, 5, 2) }),
            at(1000.105),
            holding(0b100),
            tick(),
            at(1000.200),
            offScreen(),
            tick(),
            monitor(unplacedUp(1000250, 2)).emits({ up(1000250, 5, 5, 2) }),
            at(1000.255),
            holding(0),
            tick(),
        } },
    // One device holds the button and is closed: its release is stamped as
    // it closes. Another device's press, stamped by the kernel just before
    // that and read afterwards, is a click of its own, not an old reading.
    { "a_second_devices_press_stamped_before_the_first_ones_forced_release_is_a_click",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 0)).emits({ down(1000100, 0, 0, 0) }),
            monitor(up(1000300, 0, 0, 0)).emits({ up(1000300, 0, 0, 0) }),
            monitor(down(1000290, 0, 0, 0)).emits({ down(1000300, 0, 0, 0) }),
            monitor(up(1000390, 0, 0, 0)).emits({ up(1000400, 0, 0, 0) }),
        } },
    // What was said of a press before a stop says nothing of the release
    // after the start: the button is adopted as held, and its release goes
    // out when and where it happens.
    { "a_raised_press_held_through_a_restart_is_released_on_time",
        {
            start().emits({ move(1000000, 0, 0) }),
            at(1000.200),
            pointerAt(5, 5),
            tick().emits({ move(1000200, 5, 5) }),
            monitor(down(1000050, 5, 5, 0)).emits({ down(1000200, 5, 5, 0) }),
            stop(),
            holding(0b1),
            at(1001),
            start().emits({ move(1001000, 5, 5) }),
            monitor(up(1001100, 5, 5, 0)).emits({ up(1001100, 5, 5, 0) }),
        } },
    { "a_withheld_press_held_through_a_restart_is_released",
        {
            start().emits({ move(1000000, 0, 0) }),
            offScreen(),
            monitor(unplacedDown(1000100, 6)),
            stop(),
            pointerAt(5, 5),
            at(1001),
            start().emits({ move(1001000, 5, 5) }),
            monitor(up(1001100, 5, 5, 6)).emits({ up(1001100, 5, 5, 6) }),
        } },
    // Only the monitors see buttons above 4; a release missed while stopped
    // must not swallow the next press.
    { "a_button_only_events_see_is_judged_by_the_window_alone",
        {
            start().emits({ move(1000000, 0, 0) }),
            monitor(down(1000100, 0, 0, 6)).emits({ down(1000100, 0, 0, 6) }),
            stop(),
            start(),
            monitor(down(1000300, 0, 0, 6)).emits({ down(1000300, 0, 0, 6) }),
        } },
};

class PointerSourceSteps : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(PointerSourceSteps, EmitsExactlyTheExpectedEvents)
{
    FakeDesktop desktop;
    PointerSource source(desktop);
    Events got;
    const auto record = [&got](const PointerEvent &e) { got.push_back(e); };
    source.onEvent = record;

    int index = 0;
    for (const Step &step : GetParam().steps) {
        got.clear();
        switch (step.op) {
        case Step::Op::Start:
            source.start();
            break;
        case Step::Op::Stop:
            source.stop();
            break;
        case Step::Op::Clock:
            desktop.clock = step.a;
            break;
        case Step::Op::Position:
            desktop.state.x = step.a;
            desktop.state.y = step.b;
            desktop.state.known = true;
            desktop.state.buttonsKnown = true;
            break;
        case Step::Op::OffScreen:
            desktop.state.known = false;
            break;
        case Step::Op::Unreadable:
            desktop.state = {};
            desktop.state.known = false;
            desktop.state.buttonsKnown = false;
            break;
        case Step::Op::ReadAt:
            desktop.state.readAt = step.a;
            break;
        case Step::Op::PlacedAt:
            desktop.state.placedAt = step.a;
            break;
        case Step::Op::Buttons:
            desktop.state.buttons = quint32(step.a);
            break;
        case Step::Op::Tick:
            desktop.tick();
            break;
        case Step::Op::Monitor:
            desktop.deliver(step.event);
            break;
        case Step::Op::Listen:
            source.onEvent = record;
            break;
        case Step::Op::Deafen:
            source.onEvent = nullptr;
            break;
        }
        ASSERT_EQ(got.size(), step.expect.size())
            << "step " << index << ": got " << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(same(got[i], step.expect[i]))
                << "step " << index << ": got " << ::testing::PrintToString(got[i]) << ", want "
                << ::testing::PrintToString(step.expect[i]);
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PointerSourceSteps, ::testing::ValuesIn(scenarios),
    [](const auto &info) { return info.param.name; });

TEST(PointerSource, StartAndStopAreIdempotent)
{
    FakeDesktop desktop;
    PointerSource source(desktop);
    EXPECT_FALSE(source.isRunning());
    source.start();
    source.start();
    EXPECT_TRUE(source.isRunning());
    EXPECT_EQ(desktop.buttonStarts, 1);
    EXPECT_EQ(desktop.tickStarts, 1);
    source.stop();
    EXPECT_FALSE(source.isRunning());
    EXPECT_FALSE(desktop.buttonHandler);
    EXPECT_FALSE(desktop.tickHandler);
    source.stop();
    source.start();
    EXPECT_EQ(desktop.buttonStarts, 2);
    EXPECT_EQ(desktop.tickStarts, 2);
}

TEST(PointerSource, DestroyingARunningSourceReleasesTheDesktop)
{
    FakeDesktop desktop;
    {
        PointerSource source(desktop);
        source.start();
    }
    EXPECT_FALSE(desktop.buttonHandler);
    EXPECT_FALSE(desktop.tickHandler);
}

} // namespace
