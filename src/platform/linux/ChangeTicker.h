#pragma once

#include <QtGlobal>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

// A tick at an exact rate that wakes the main thread only while something
// changes. A thread of its own takes a cheap sample at every interval; the
// main thread gets a tick, with the latest sample, when it differs from the
// one before, and on each of the next `tailTicks` intervals, so a consumer
// that holds a reading back (to space its reports out) still gets to
// report the last one. The main thread sees only what the thread sampled,
// so no change it saw can go unnoticed by the thread. While nothing changes
// the main thread sleeps, and the thread costs a timer read and the sample.
class ChangeTicker
{
public:
    using Sample = std::array<qint64, 4>;

    ChangeTicker(long long intervalNs, int tailTicks);
    ~ChangeTicker();
    ChangeTicker(const ChangeTicker &) = delete;
    ChangeTicker &operator=(const ChangeTicker &) = delete;

    // `sample` runs on the ticker's thread; `tick` on the main thread.
    void start(std::function<Sample()> sample, std::function<void(const Sample &)> tick);
    void stop();
    bool isRunning() const { return thread_.joinable(); }

private:
    void run();
    void fire();

    long long intervalNs_;
    int tailTicks_;
    int timerFd_ = -1;
    int wakeFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<Sample()> sample_;
    std::function<void(const Sample &)> tick_;
    std::mutex latestLock_;
    Sample latest_{};
    std::atomic<bool> stopping_{ false };
    std::thread thread_;
};
