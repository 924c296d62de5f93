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
//
// The helper reads it on a thread of its own (onThread()): the GUI thread
// then only ever takes events that are already read, and nothing it does
// (D-Bus calls, a page's socket, a slow settings write) holds up the
// kernel's short buffer of a fast mouse.
class PointerInput
{
public:
    struct Event
    {
        // Failed: a device add() took could not be opened after all (code:
        // the errno); it is gone. Opened: a device add() took is open and
        // read from now on.
        enum class Kind { Button, Removed, Failed, Opened };
        Kind kind;
        int device; // as add() numbered it
        int code = 0; // BTN_LEFT …, for a button; errno, for Failed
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
    // −EPERM when access is refused). A device may also fail later, as a
    // Failed event: libinput takes a node only once udev has finished with
    // it, and an input on a thread answers at once.
    virtual int add(const QString &path) = 0;
    // Closes a device. Events of it still queued are dropped by the caller.
    virtual void remove(int device) = 0;
    // Applies a configuration; unset values go back to libinput's defaults,
    // values the device cannot take are left out.
    virtual void configure(int device, const DeviceSettings &settings) = 0;
    // Whether a device add() took is opened later, and read only once it
    // came as Opened: until then a click on it is not seen.
    virtual bool opensLater() const { return false; }
    // Reads what is waiting on fd() and runs due timers.
    virtual void dispatch() = 0;
    // The next event read, none when there is none. A device that went away
    // (unplugged, its access revoked) comes as Removed from watchingHangups(),
    // after the releases of what it held.
    virtual std::optional<Event> next() = 0;

    using Make = std::function<std::unique_ptr<PointerInput>(Open open, Close close)>;

    // libinput's path backend; its nodes are opened with `open`.
    static std::unique_ptr<PointerInput> libinput(Open open, Close close);
    // libinput posts nothing when a node's read fails for good (ENODEV: the
    // device is gone); it only stops reading it. This one watches the
    // descriptors `make`'s input opened and, when one hangs up, removes the
    // device (its held buttons released, stamped now) and posts Removed.
    static std::unique_ptr<PointerInput> watchingHangups(Open open, Close close, const Make &make);
    // The input `make` builds, created, read and configured on a thread of
    // its own; its events cross in order, with their own times. Every call
    // returns at once: add() numbers the device before it is opened, and a
    // failure comes as Failed. A configuration's effect (a release queued
    // by turning taps off mid-drag) is read at once, not at the next input.
    static std::unique_ptr<PointerInput> onThread(std::function<std::unique_ptr<PointerInput>()> make);
};
