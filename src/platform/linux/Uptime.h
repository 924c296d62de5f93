#pragma once

#include <QtGlobal>

#include <cmath>
#include <ctime>

// The one uptime clock: CLOCK_MONOTONIC, which is also the clock of X event
// times on Linux (milliseconds, cut to 32 bits) when the X server shares it.
// A remote server, or one in another time namespace, runs on its own.
namespace Uptime {

inline double seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Milliseconds of uptime for a 32-bit X server time, unwrapped against the
// current uptime: the nearest value that agrees with it modulo 2^32, once
// the server clock's offset (server minus local, ms) is taken off.
inline double unwrapServerTime(quint32 serverMs, double nowMs, qint32 offsetMs = 0)
{
    const auto now = qint64(nowMs);
    const auto behind = qint32(quint32(quint64(now)) - (serverMs - quint32(offsetMs)));
    return double(now - behind);
}

// The offset of the X server's clock from local uptime (server minus local,
// ms) from one server time stamped between local `sentMs` and `receivedMs`.
// 0 when the two clocks agree within half the round trip plus `toleranceMs`:
// only a real difference is worth correcting.
inline qint32 serverClockOffset(quint32 serverMs, double sentMs, double receivedMs,
    double toleranceMs)
{
    const auto middle = qint64((sentMs + receivedMs) / 2);
    const auto offset = qint32(serverMs - quint32(quint64(middle)));
    if (std::abs(double(offset)) <= (receivedMs - sentMs) / 2 + toleranceMs)
        return 0;
    return offset;
}

} // namespace Uptime
