#pragma once

#include "platform/input/PointerDevices.h"
#include "platform/wayland/StreamPlacement.h"
#include "pointer/DesktopSession.h"

// How far a Wayland compositor lets the helper see the pointer. Positions
// come through the screen-cast portal's cursor metadata, clicks from the
// pointer devices themselves.
enum class PositionAccess {
    NotAsked, // nobody has tracked yet: the portal asks only then
    Asking,
    Granted,
    // Granted, but some screen is in no stream that can be placed: the
    // pointer there is not seen.
    Partial,
    // Granted, but no stream can be placed: the pointer is seen nowhere.
    Unplaced,
    Declined, // the user said no in the portal's dialog
    Unsupported, // no portal, or one without cursor metadata
    Refused, // the desktop would not start the screen cast at all
    Failed, // the portal or PipeWire broke off once started
};

enum class ClickAccess {
    Granted,
    // The compositor will give the clicks and has not been asked yet
    // (nobody tracked yet): nothing is known to be missing.
    NotAsked,
    // Granted, but one of the devices is a touchpad and the desktop's
    // settings for it are not known: its taps and clicks follow libinput's
    // defaults, which may not be the desktop's.
    TouchpadDefaults,
    // Another login session is in front on this seat: its presses are
    // not this user's to read.
    SessionInactive,
    NoPermission, // pointer devices exist but may not be opened
    // The only pointers share their node with a keyboard, which is never
    // read: its typing would be read with its clicks.
    OnlyWithKeyboard,
    OpenFailed, // pointer devices exist, but none could be opened
    NoDevices,
    NotWatched, // the pointer devices have not been looked at
};

// What the placed streams show: positions only where a stream is placed.
PositionAccess positionAccessOf(const StreamPlacement::Placement &placement);

// What the pointer devices allow: any open device is access, else a refusal
// is for want of permission. Nothing is open while the session is away.
ClickAccess clickAccessOf(const PointerDevices::Summary &devices);

// The clicks as a whole, and the pointers among them that are not read.
struct ClickState
{
    ClickState(ClickAccess access = ClickAccess::NotWatched, std::vector<UnreadPointer> unread = {})
        : access(access)
        , unread(std::move(unread))
    { }
    ClickAccess access;
    std::vector<UnreadPointer> unread;
    bool operator==(const ClickState &o) const { return access == o.access && unread == o.unread; }
    bool operator!=(const ClickState &o) const { return !(*this == o); }
};
ClickState clickStateOf(const PointerDevices::Summary &devices);

// The status shown to people: one short sentence on what is missing and
// what to do, the positions first since without them nothing is recorded.
// An X11 session is offered as the way out only where this desktop has one
// (`x11Session`): GNOME 50 and Plasma 6.8 have none.
// The pointers not read are named by the status view from `unread`; the
// touchpad's defaults are said only where every pointer is read.
CaptureStatus captureStatus(PositionAccess positions, const ClickState &clicks, bool x11Session);
