#include "platform/wayland/CaptureState.h"

#include "platform/input/UdevRule.h"

#include <algorithm>

ClickAccess clickAccessOf(const PointerDevices::Summary &devices)
{
    if (devices.away)
        return ClickAccess::SessionInactive;
    // A device being opened is read within moments; a failure then says so.
    if (devices.open > 0 || devices.opening > 0)
        return devices.touchpad && devices.defaults ? ClickAccess::TouchpadDefaults : ClickAccess::Granted;
    if (devices.denied > 0)
        return ClickAccess::NoPermission;
    if (devices.typing > 0)
        return ClickAccess::OnlyWithKeyboard;
    if (devices.pointers > 0)
        return ClickAccess::OpenFailed;
    return ClickAccess::NoDevices;
}

ClickState clickStateOf(const PointerDevices::Summary &devices)
{
    // Away, nothing is read, and the reason is the session, not a device.
    return { clickAccessOf(devices), devices.away ? std::vector<UnreadPointer>() : devices.unread };
}

PositionAccess positionAccessOf(const StreamPlacement::Placement &placement)
{
    const bool any = std::any_of(placement.streams.begin(), placement.streams.end(),
        [](const std::optional<QRect> &r) { return r.has_value(); });
    if (!any)
        return PositionAccess::Unplaced;
    return placement.complete ? PositionAccess::Granted : PositionAccess::Partial;
}

CaptureStatus captureStatus(PositionAccess positions, const ClickState &state, bool x11Session)
{
    const ClickAccess clicks = state.access;
    CaptureStatus status;
    status.unread = state.unread;
    const bool refused = std::any_of(status.unread.begin(), status.unread.end(),
        [](const UnreadPointer &p) { return p.reason == UnreadPointer::Reason::NoPermission; });
    if (refused)
        status.enableCommand = UdevRule::enableCommand();
    status.positions = positions == PositionAccess::NotAsked || positions == PositionAccess::Asking
        || positions == PositionAccess::Granted || positions == PositionAccess::Partial;
    status.clicks = clicks == ClickAccess::Granted || clicks == ClickAccess::TouchpadDefaults
        || clicks == ClickAccess::NotAsked;
    status.pending = positions == PositionAccess::NotAsked || positions == PositionAccess::Asking;

    switch (positions) {
    case PositionAccess::NotAsked:
    case PositionAccess::Asking:
    case PositionAccess::Granted:
        break;
    case PositionAccess::Partial:
        status.problem = QStringLiteral("Part of the desktop isn’t shared, so the pointer isn’t "
                                        "seen there — share every screen next time");
        return status;
    case PositionAccess::Unplaced:
        status.problem = QStringLiteral("The shared screens can’t be told apart, so the pointer "
                                        "isn’t seen — share the whole workspace next time");
        return status;
    case PositionAccess::Declined:
        status.problem = QStringLiteral(
            "Screen sharing was declined, so the pointer can’t be seen — allow it when asked");
        return status;
    case PositionAccess::Unsupported:
        status.problem = x11Session
            ? QStringLiteral("This desktop doesn’t share the pointer — log in with an X11 "
                             "session to record it")
            : QStringLiteral("This desktop doesn’t share the pointer — GNOME and KDE Plasma do, "
                             "with their screen-sharing portal");
        return status;
    case PositionAccess::Refused:
        status.problem = x11Session
            ? QStringLiteral("The desktop can’t share the screen here — log in with an X11 "
                             "session to record the pointer")
            : QStringLiteral("The desktop can’t share the screen here, so the pointer isn’t "
                             "seen — check that its screen sharing works");
        return status;
    case PositionAccess::Failed:
        status.problem = QStringLiteral(
            "The desktop’s screen sharing stopped — start recording again to retry");
        return status;
    }

    // A device not read is named in the status view, from `unread`.
    switch (clicks) {
    case ClickAccess::Granted:
    case ClickAccess::NotAsked:
        break;
    case ClickAccess::TouchpadDefaults:
        if (status.unread.empty())
            status.problem = QStringLiteral("This desktop’s touchpad settings aren’t known, so "
                                            "taps and clicks follow libinput’s defaults");
        break;
    case ClickAccess::SessionInactive:
        status.problem = QStringLiteral("Clicks are off while another session is in front");
        break;
    case ClickAccess::NoPermission:
    case ClickAccess::OnlyWithKeyboard:
    case ClickAccess::OpenFailed:
        if (status.unread.empty()) // none named, yet clicks must not seem on
            status.problem = QStringLiteral("Clicks are off — the mouse or touchpad can’t be read");
        break;
    case ClickAccess::NoDevices:
        status.problem = QStringLiteral("Clicks are off — no mouse or touchpad was found");
        break;
    case ClickAccess::NotWatched:
        status.problem = QStringLiteral("Clicks aren’t recorded on this desktop, only the pointer");
        break;
    }
    return status;
}
