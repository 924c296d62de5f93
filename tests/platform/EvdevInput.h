#pragma once

#include <linux/input.h>

#include <unistd.h>

#include <vector>

// Recorded evdev input, written into a pipe as the kernel would hand it out.
struct Recorded
{
    std::vector<input_event> events;

    Recorded &add(int type, int code, int value, double ms)
    {
        input_event e{};
        e.input_event_sec = decltype(e.input_event_sec)(ms / 1000);
        e.input_event_usec = decltype(e.input_event_usec)((ms - double(e.input_event_sec) * 1000) * 1000 + 0.5);
        e.type = __u16(type);
        e.code = __u16(code);
        e.value = value;
        events.push_back(e);
        return *this;
    }
    Recorded &key(int code, int value, double ms) { return add(EV_KEY, code, value, ms); }
    Recorded &sync(double ms) { return add(EV_SYN, SYN_REPORT, 0, ms); }
    Recorded &dropped(double ms) { return add(EV_SYN, SYN_DROPPED, 0, ms); }
    Recorded &motion(double ms) { return add(EV_REL, REL_X, 3, ms); }
    // A press or release in its own frame.
    Recorded &press(int code, double ms) { return key(code, 1, ms).sync(ms); }
    Recorded &release(int code, double ms) { return key(code, 0, ms).sync(ms); }

    bool writeTo(int fd) const
    {
        const auto bytes = ssize_t(events.size() * sizeof(input_event));
        return write(fd, events.data(), size_t(bytes)) == bytes;
    }
};
