#pragma once

#include "platform/input/EvdevButtons.h"

#include <functional>
#include <optional>
#include <vector>

// Reads the mouse buttons of one event node from its file descriptor
// (non-blocking; any stream of `struct input_event` will do) and reports each
// press and release once, with the event's own time in milliseconds.
//
// Changes are applied a whole frame at a time (at SYN_REPORT). After
// SYN_DROPPED the kernel's queue overflowed: the rest of that stretch is
// thrown away and, at its closing SYN_REPORT, the held buttons are read
// afresh from the device; only the difference is reported, stamped with that
// SYN_REPORT's time. A click lost whole in the overflow stays lost rather
// than being made up.
class EvdevReader
{
public:
    // The device's held buttons now (EVIOCGKEY), or none when unreadable.
    using ReadHeld = std::function<std::optional<EvdevButtons::Held>()>;

    // Reads the held buttons once, quietly: buttons already down are not
    // presses.
    EvdevReader(int fd, ReadHeld readHeld);

    // code: BTN_LEFT + i; t: milliseconds on the clock of the event times.
    std::function<void(int code, bool pressed, double t)> onButton;

    // Reads all that is waiting. False once the device is gone (ENODEV, end
    // of file or another read error): the caller closes it, nothing is said.
    bool readAvailable();
    // The descriptor is being closed, maybe by a handler inside
    // readAvailable(): nothing more is read or reported, even where its
    // number is soon given to another file.
    void detach() { fd_ = -1; }

    const EvdevButtons::Held &held() const { return held_; }

private:
    struct Change
    {
        int code;
        bool pressed;
        double t;
    };

    void take(const char *bytes);
    void change(int code, bool pressed, double t);

    int fd_;
    ReadHeld readHeld_;
    EvdevButtons::Held held_;
    std::vector<Change> frame_;
    bool dropping_ = false;
    std::vector<char> partial_; // the start of an event cut by a short read
};
