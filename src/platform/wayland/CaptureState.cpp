#include "platform/wayland/CaptureState.h"

CaptureStatus captureStatus(PositionAccess positions, ClickAccess clicks)
{
    CaptureStatus status;
    status.positions = positions == PositionAccess::NotAsked
        || positions == PositionAccess::Asking || positions == PositionAccess::Granted;
    status.clicks = clicks == ClickAccess::Granted;

    switch (positions) {
    case PositionAccess::NotAsked:
    case PositionAccess::Asking:
    case PositionAccess::Granted:
        break;
    case PositionAccess::Declined:
        status.problem = QStringLiteral(
            "Screen sharing was declined, so the pointer can’t be seen — allow it when asked");
        return status;
    case PositionAccess::Unsupported:
        status.problem = QStringLiteral(
            "This desktop doesn’t share the pointer — log in with an X11 session to record it");
        return status;
    case PositionAccess::Failed:
        status.problem = QStringLiteral(
            "The desktop’s screen sharing stopped — start recording again to retry");
        return status;
    }

    switch (clicks) {
    case ClickAccess::Granted:
        break;
    case ClickAccess::NoPermission:
        status.problem = QStringLiteral(
            "Clicks are off — run “sudo vorn-helper --allow-clicks” once to turn them on");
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
