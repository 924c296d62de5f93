#pragma once

#include "platform/wayland/DeviceClickSource.h"
#include "platform/linux/PreciseTicker.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/CursorGeometry.h"
#include "pointer/PointerDesktop.h"

#include <functional>
#include <memory>
#include <optional>

// The pointer in a Wayland session. The compositor tells no client where
// the pointer is: the position comes from the screen-cast cursor, which the
// session sets up only while it captures. Nor does it tell of clicks:
// presses and releases are read at the mice and touchpads themselves, which
// the session opens only while it captures.
class WaylandPointerDesktop final : public PointerDesktop
{
public:
    using Clock = std::function<double()>;

    explicit WaylandPointerDesktop(
        std::unique_ptr<PointerDevices> devices = std::make_unique<PointerDevices>(),
        Clock clock = {});
    ~WaylandPointerDesktop() override;

    // The pointer in the global space, when the desktop shows it.
    std::function<std::optional<CursorGeometry::Point>()> position;
    // Where the pointer was last seen, while the desktop shows no cursor
    // but has not said the pointer left (an app hid it): presses are placed
    // there, though the pointer is not known to be there.
    std::function<std::optional<CursorGeometry::Point>()> lastSeen;
    // A point of the compositor's global logical space in the global space,
    // for clicks that carry their own.
    std::function<CursorGeometry::Point(CursorGeometry::Point)> place;
    // Since when, in seconds of uptime, the pointer has been where position()
    // says (0: not known).
    std::function<double()> positionTime;
    // What can be seen of the clicks changed.
    std::function<void(const ClickState &)> onClickAccess;

    // What the serving click source shows, or else the devices (looked up
    // without opening anything).
    ClickState clickAccess() const;
    // Whether this login session is the seat's active one: the devices are
    // closed while it is not.
    void setSessionActive(bool active);

    // What pointer() shows may have changed: ticks resume. Between wakes
    // the desktop gives settleTicks ticks, then leaves them out.
    void wake();

    // The click source that serves now (none: no clicks); the one that
    // served before is stopped, releasing what it held. The source must
    // outlive its serving; the devices are always at hand.
    void serveClicks(ClickSource *source);
    ClickSource *clickSource() const { return clicks_; }
    DeviceClickSource &devices() { return devices_; }

    double uptime() override;
    State pointer() override;
    void startButtonEvents(std::function<void(const PointerEvent &)> handler) override;
    void stopButtonEvents() override;
    void startTick(std::function<void()> tick) override;
    void stopTick() override;

private:
    void click(const ClickSource::Click &click);
    void clickStatusChanged(ClickSource *source);
    void tickOnce();

    DeviceClickSource devices_;
    ClickSource *clicks_ = nullptr; // serving now
    std::optional<ClickState> told_; // to onClickAccess, last
    Clock clock_;
    PreciseTicker ticker_;
    std::function<void()> tick_; // while the source runs
    int quiet_ = 0; // ticks given since the last wake
    std::function<void(const PointerEvent &)> buttons_;
};
