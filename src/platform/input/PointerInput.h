#pragma once

#include "platform/input/DeviceSettings.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// What turns the chosen event nodes into presses and releases: libinput,
// the Linux desktops' own library for it (taps, clickpad areas,
// clickfinger, middle-button emulation and the left-handed swap are all
// made there), in a path-backend context of the helper's own. One
// descriptor carries all its devices and timers.
class PointerInput
{
public:
    struct Event
    {
        enum class Kind { Button, Removed };
        Kind kind;
        int device; // as add() numbered it
        int code = 0; // BTN_LEFT …, for a button
        bool pressed = false;
        double t = 0; // milliseconds, CLOCK_MONOTONIC
    };

    // How a node is opened for the context: an open, non-blocking,
    // close-on-exec descriptor or −errno.
    using Open = std::function<int(const QString &path)>;
    using Close = std::function<void(int fd)>;

    virtual ~PointerInput() = default;

    // The descriptor to watch for reading; −1 when the context failed.
    virtual int fd() const = 0;
    // Opens a node as a device: its number (> 0), or −errno (−EACCES or
    // −EPERM when access is refused).
    virtual int add(const QString &path) = 0;
    // Closes a device. Events of it still queued are dropped by the caller.
    virtual void remove(int device) = 0;
    // Applies a configuration; unset values go back to libinput's defaults,
    // values the device cannot take are left out.
    virtual void configure(int device, const DeviceSettings &settings) = 0;
    // Reads what is waiting on fd() and runs due timers.
    virtual void dispatch() = 0;
    // The next event read, none when there is none. A device that went away
    // (unplugged) comes as Removed, after the releases of what it held.
    virtual std::optional<Event> next() = 0;

    // libinput's path backend; its nodes are opened with `open`.
    static std::unique_ptr<PointerInput> libinput(Open open, Close close);
};
