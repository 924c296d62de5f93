#pragma once

// Where a Wayland session's button presses and releases come from.
//
// Beside the position source (PositionSource.h), and chosen on its own
// (ClickSourceChoice.h): the compositor's own events where it hands them to
// the helper (the GNOME Shell extension's idle watch), else the pointer
// devices read beside the compositor (DeviceClickSource). A position source
// may serve clicks too (PositionSource::clicks()); one click source serves
// at a time.

#include "platform/wayland/CaptureState.h"
#include "platform/wayland/CursorGeometry.h"
#include "pointer/PointerEvent.h"

#include <QString>

#include <functional>
#include <optional>

class ClickSource
{
public:
    struct Click
    {
        PointerEvent::Kind kind = PointerEvent::Kind::Down; // Down or Up
        qint64 button = 0; // the helper's number: 0 primary, 1 secondary, 2 middle …
        double t = 0; // ms of uptime (CLOCK_MONOTONIC) when it happened
        // Where it happened, in the compositor's global logical space; none
        // when the source does not know (the devices): the pointer's last
        // position is taken.
        std::optional<CursorGeometry::Point> at;
    };

    struct Status
    {
        ClickState clicks; // what is seen of the clicks
        // Set when this source cannot serve in this session: one sentence
        // on why, and the session moves clicks to the next source.
        QString unavailable;
        bool operator==(const Status &o) const
        {
            return clicks == o.clicks && unavailable == o.unavailable;
        }
        bool operator!=(const Status &o) const { return !(*this == o); }
    };

    virtual ~ClickSource() = default;

    // Both do nothing when the source already is in that state. A source
    // that stops while a button is held reports that button's release
    // first, so a press is always released once, whichever source serves
    // next.
    virtual void startClicks() = 0;
    virtual void stopClicks() = 0;
    virtual bool clicksRunning() const = 0;

    // The buttons held now, as reported (bit i: button i).
    virtual quint32 heldButtons() const = 0;
    virtual Status clickStatus() const = 0;

    std::function<void(const Click &)> onClick;

protected:
    // Tells `clicked` (a copy of onClick, which a click may reset) of the
    // release of each button in `held`, now and where the pointer is.
    static void releaseHeld(quint32 held, std::function<void(const Click &)> clicked);

public:
    // Input was seen or went away: heldButtons() may have changed.
    std::function<void()> onClickActivity;
    // clickStatus() changed.
    std::function<void()> onClickStatusChanged;
};
