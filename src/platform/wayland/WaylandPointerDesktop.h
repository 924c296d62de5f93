#pragma once

#include "platform/input/PointerDevices.h"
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
    // Since when, in seconds of uptime, the pointer has been where position()
    // says (0: not known).
    std::function<double()> positionTime;
    // What can be seen of the clicks changed.
    std::function<void(const ClickState &)> onClickAccess;
    // The desktop's configuration of the devices, followed from when it is
    // first needed.
    std::function<std::shared_ptr<InputSettings>()> readSettings = InputSettings::current;

    // What the devices showed when last open, or what opening them would
    // show, looked up without opening anything.
    ClickState clickAccess() const;
    // Whether this login session is the seat's active one: the devices are
    // closed while it is not.
    void setSessionActive(bool active);

    // What pointer() shows may have changed: ticks resume. Between wakes
    // the desktop gives settleTicks ticks, then leaves them out.
    void wake();

    // The pointer devices, open while the session captures.
    void openDevices();
    void closeDevices();

    double uptime() override;
    State pointer() override;
    // A press or release the compositor told of, with its own time and
    // position in the global space (the devices are closed meanwhile).
    void compositorButton(PointerEvent::Kind kind, qint64 button, double t, CursorGeometry::Point where);

    void startButtonEvents(std::function<void(const PointerEvent &)> handler) override;
    void stopButtonEvents() override;
    void startTick(std::function<void()> tick) override;
    void stopTick() override;

private:
    void button(PointerEvent::Kind kind, qint64 button, double t);
    void devicesChanged();
    void followSettings() const;
    void tickOnce();

    std::unique_ptr<PointerDevices> devices_;
    Clock clock_;
    PreciseTicker ticker_;
    std::function<void()> tick_; // while the source runs
    int quiet_ = 0; // ticks given since the last wake
    std::function<void(const PointerEvent &)> buttons_;
    std::optional<ClickState> seen_; // from the last time the devices were open
};
