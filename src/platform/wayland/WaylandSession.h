#pragma once

#include "platform/input/LoginSession.h"
#include "platform/wayland/CaptureState.h"
#include "platform/wayland/CursorGeometry.h"
#include "platform/wayland/GnomeDisplayConfig.h"
#include "platform/wayland/ScreenCastPortal.h"
#include "platform/wayland/WaylandPointerDesktop.h"
#include "pointer/DesktopSession.h"

#include <QJsonArray>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class CursorStreams;
class WaylandOutputs;

// Whether a Wayland compositor answers at $WAYLAND_DISPLAY.
bool waylandDisplayAvailable(QString &error);

// A Wayland session: the displays from the compositor's outputs, the
// pointer position from the screen-cast portal's cursor metadata while
// anyone tracks. What the compositor does not show is reported, never
// guessed from XWayland.
class WaylandSession final : public DesktopSession
{
public:
    static std::unique_ptr<WaylandSession> open(QString &error);
    ~WaylandSession() override;

    PointerDesktop &desktop() override { return pointer_; }
    DisplayList current() override;
    CaptureStatus status() const override
    {
        return captureStatus(positions_, clicks_, x11Session_);
    }

private:
    explicit WaylandSession(std::unique_ptr<WaylandOutputs> outputs);
    // The portal session with its streams, and the pointer devices.
    void beginCapture() override;
    void endCapture() override;
    void started(const std::vector<ScreenCastPortal::Stream> &streams, const QString &token, int fd);
    void failed(ScreenCastPortal::Failure failure);
    void endStreams();
    void outputsChanged();
    void place();
    void announce();
    // Where the streams show the pointer; or, not `shownOnly`, where it was
    // last shown while they show no cursor.
    std::optional<CursorGeometry::Point> position(bool shownOnly) const;
    void setPositions(PositionAccess access);
    void setClicks(const ClickState &clicks);
    template <typename Access>
    void setAccess(Access &field, Access access);

    std::unique_ptr<WaylandOutputs> outputs_;
    GnomeDisplayConfig gnome_;
    QJsonArray announced_; // the display list pages last heard of
    ScreenCastPortal portal_;
    std::unique_ptr<CursorStreams> streams_;
    std::vector<ScreenCastPortal::Stream> cast_; // as the portal gave them
    std::vector<std::optional<QRect>> placed_; // each stream's place in the layout
    CursorGeometry::Point origin_;
    WaylandPointerDesktop pointer_;
    LoginSession login_;
    PositionAccess positions_ = PositionAccess::NotAsked;
    ClickState clicks_;
    bool x11Session_ = false; // this desktop has an X11 session to log in to
};
