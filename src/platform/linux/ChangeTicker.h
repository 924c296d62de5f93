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
//
// Given a waker (a descriptor that becomes readable on any activity that
// could change the sample, as input events do), the thread rests too once
// the tail is over and nothing has arrived: it stops its timer and sleeps
// until the waker stirs, then samples at once and ticks again.
class ChangeTicker
{
public:
    using Sample = std::array<qint64, 4>;
    // `sample` is given its time: seconds of uptime, read just before it.
    using Tick = std::function<void(const Sample &, double sampledAt)>;
    struct Waker
    {
        int fd = -1;
        // Runs on the ticker's thread: takes in what arrived on fd and says
        // whether any of it was activity.
        std::function<bool()> drain;
    };

    ChangeTicker(long long intervalNs, int tailTicks);
    ~ChangeTicker();
    ChangeTicker(const ChangeTicker &) = delete;
    ChangeTicker &operator=(const ChangeTicker &) = delete;

    // `sample` runs on the ticker's thread; `tick` on the main thread.
    void start(std::function<Sample()> sample, Tick tick, Waker waker);
    void start(std::function<Sample()> sample, Tick tick)
    {
        start(std::move(sample), std::move(tick), Waker());
    }
    void stop();
    bool isRunning() const { return thread_.joinable(); }

private:
    void run();
    // Sleeps until the waker stirs (true) or the ticker stops (false).
    bool rest();
    void fire();

    long long intervalNs_;
    int tailTicks_;
    int timerFd_ = -1;
    int wakeFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<Sample()> sample_;
    Tick tick_;
    Waker waker_;
    std::mutex latestLock_;
    Sample latest_{};
    double latestAt_ = 0;
    std::atomic<bool> stopping_{ false };
    std::thread thread_;
};
