#pragma once

#include <QtGlobal>

#include <ctime>

// The one uptime clock: CLOCK_MONOTONIC, which is also the clock of X event
// times on Linux (milliseconds, cut to 32 bits).
namespace Uptime {

inline double seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Milliseconds of uptime for a 32-bit X server time, unwrapped against the
// current uptime: the nearest value that agrees with it modulo 2^32.
inline double unwrapServerTime(quint32 serverMs, double nowMs)
{
    const auto now = qint64(nowMs);
    const auto behind = qint32(quint32(quint64(now)) - serverMs);
    return double(now - behind);
}

} // namespace Uptime
