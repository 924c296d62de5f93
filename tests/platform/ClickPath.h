#pragma once

// The path a session's clicks take to a page: the Wayland desktop, with one
// fixture mouse behind its devices, and a pointer source over it. The
// pointer rests at 5,6 and the compositor's points are taken as they are.
// The desktop's clock stands at `start`, 10 s before the path was made:
// clicks stamped in those 10 s come before any release a move makes
// (stamped as it happens), and clicks stamped from `after` on come after
// it, each with its own time. Which click source serves is the test's to
// say, as the session says it.
#include "FakeDevices.h"
#include "WaitFor.h"
#include "platform/wayland/WaylandPointerDesktop.h"
#include "pointer/PointerSource.h"

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

struct ClickPath
{
    const double start = std::floor(Uptime::seconds() * 1000) - 10000;
    const double after = start + 70000;

    ClickPath()
    {
        devices.add(QStringLiteral("event3"), mouse);
        desktop.position = [] { return CursorGeometry::Point{ 5, 6 }; };
        desktop.place = [](CursorGeometry::Point p) { return p; };
        desktop.devices().readSettings = [] { return std::make_shared<Settings>(); };
        source.onEvent = [this](const PointerEvent &e) {
            if (e.kind != PointerEvent::Kind::Move)
                sent.push_back({ e.kind == PointerEvent::Kind::Down, e.button, e.t });
        };
    }
    ~ClickPath()
    {
        source.stop();
        desktop.serveClicks(nullptr);
    }

    // A press (down) or release of the helper's button `button` at `t` ms,
    // as the page gets it.
    struct Sent
    {
        bool down;
        qint64 button;
        double t;
        bool operator==(const Sent &o) const { return down == o.down && button == o.button && t == o.t; }
        friend void PrintTo(const Sent &s, std::ostream *os)
        {
            *os << (s.down ? "down " : "up ") << s.button << " at " << s.t;
        }
    };

    // A click at the mouse: press at `ms`, release 10 ms later.
    void deviceClick(int code, double ms)
    {
        devices.send(QStringLiteral("event3"), Recorded().press(code, ms).release(code, ms + 10));
    }
    bool deviceOpen() const { return !devices.open.empty(); }

    // Runs `move`, which hands the clicks to another source, and waits for
    // `done`: the releases stamped meanwhile are the move's.
    bool move(const std::function<void()> &move, const std::function<bool()> &done = [] { return true; })
    {
        movedFrom = Uptime::seconds() * 1000;
        move();
        const bool ok = waitFor(done);
        movedTo = Uptime::seconds() * 1000;
        return ok;
    }

    // What each way of a move test sends, once it is all in: a left click
    // at `start` + 100; the forward button pressed at `start` + 200 and
    // released by the move, once; a right click at `after` + 100.
    void expectOneOfEachAcrossTheMove()
    {
        ASSERT_TRUE(waitFor([&] { return sent.size() >= 6; }));
        waitFor([] { return false; }, 100);
        std::vector<Sent> shown = sent;
        for (Sent &s : shown) {
            if (!s.down && s.t >= movedFrom && s.t <= movedTo)
                s.t = 0;
        }
        EXPECT_EQ(shown,
            (std::vector<Sent>{ { true, 0, start + 100 }, { false, 0, start + 110 }, { true, 5, start + 200 },
                { false, 5, 0 }, { true, 1, after + 100 }, { false, 1, after + 110 } }));
    }

    Devices devices;
    WaylandPointerDesktop desktop {
        std::make_unique<PointerDevices>(devices.nodes(), devices.classes(), devices.access(), devices.input()),
        [this] { return start / 1000; }
    };
    PointerSource source { desktop };
    std::vector<Sent> sent;
    double movedFrom = 0, movedTo = 0;
};
