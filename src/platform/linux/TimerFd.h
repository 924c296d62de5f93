#pragma once

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

// The two timerfd and eventfd steps the tickers share.
namespace TimerFd {

// Arms `fd` to expire every `intervalNs`, the first time one interval from
// now; 0 disarms it.
inline void arm(int fd, long long intervalNs)
{
    itimerspec period{};
    period.it_interval.tv_sec = time_t(intervalNs / 1000000000);
    period.it_interval.tv_nsec = long(intervalNs % 1000000000);
    period.it_value = period.it_interval;
    timerfd_settime(fd, 0, &period, nullptr);
}

// Takes the count a timerfd or eventfd holds; false when it held none.
inline bool take(int fd)
{
    std::uint64_t count = 0;
    return read(fd, &count, sizeof count) == sizeof count;
}

} // namespace TimerFd
