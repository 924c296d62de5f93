#pragma once

#include "platform/linux/PreciseTicker.h"
#include "platform/wayland/CursorGeometry.h"
#include "pointer/PointerDesktop.h"

#include <functional>
#include <optional>

// The pointer in a Wayland session. The compositor tells no client where
// the pointer is: the position comes from the screen-cast cursor, which the
// session sets up only while the source runs.
class WaylandPointerDesktop final : public PointerDesktop
{
public:
    WaylandPointerDesktop();
    ~WaylandPointerDesktop() override;

    // The pointer in the global space, when the desktop shows it.
    std::function<std::optional<CursorGeometry::Point>()> position;
    // Capture is wanted (the source started) or no longer.
    std::function<void(bool)> onCapture;

    double uptime() override;
    State pointer() override;
    void startButtonEvents(std::function<void(const PointerEvent &)> handler) override;
    void stopButtonEvents() override;
    void startTick(std::function<void()> tick) override;
    void stopTick() override;

private:
    PreciseTicker ticker_;
    std::function<void(const PointerEvent &)> buttons_;
};
