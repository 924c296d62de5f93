#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// A repeating tick at an exact rate on the main thread, from a timerfd: a
// QTimer only counts whole milliseconds (8 ms gives 125 Hz, not 120).
// While stopped the timer is disarmed and nothing wakes the process.
class PreciseTicker
{
public:
    explicit PreciseTicker(long long intervalNs);
    ~PreciseTicker();
    PreciseTicker(const PreciseTicker &) = delete;
    PreciseTicker &operator=(const PreciseTicker &) = delete;

    void start(std::function<void()> tick);
    void stop();
    bool isRunning() const { return bool(tick_); }

private:
    void fire();

    long long intervalNs_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> tick_;
};
