#pragma once

#include "pointer/DesktopSession.h"

// How far a Wayland compositor lets the helper see the pointer. Positions
// come through the screen-cast portal's cursor metadata, clicks from the
// pointer devices themselves.
enum class PositionAccess {
    NotAsked, // nobody has tracked yet: the portal asks only then
    Asking,
    Granted,
    Declined, // the user said no in the portal's dialog
    Unsupported, // no portal, or one without cursor metadata
    Failed, // the portal or PipeWire broke off
};

enum class ClickAccess {
    Granted,
    NoPermission, // pointer devices exist but may not be opened
    NoDevices,
    NotWatched, // this build has no reader for the pointer devices
};

// The status shown to people: one short sentence on what is missing and
// what to do, the positions first since without them nothing is recorded.
CaptureStatus captureStatus(PositionAccess positions, ClickAccess clicks);
