#include "platform/linux/ChangeTicker.h"

#include "platform/linux/TimerFd.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

ChangeTicker::ChangeTicker(long long intervalNs, int tailTicks)
    : intervalNs_(intervalNs)
    , tailTicks_(tailTicks)
    , timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC))
    , wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wakeFd_ < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { fire(); });
}

ChangeTicker::~ChangeTicker()
{
    stop();
    notifier_.reset();
    if (timerFd_ >= 0)
        close(timerFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

void ChangeTicker::start(
    std::function<Sample()> sample, std::function<void(const Sample &)> tick)
{
    stop();
    if (timerFd_ < 0 || wakeFd_ < 0)
        return;
    sample_ = std::move(sample);
    tick_ = std::move(tick);
    stopping_ = false;
    TimerFd::arm(timerFd_, intervalNs_);
    notifier_->setEnabled(true);
    thread_ = std::thread([this] { run(); });
}

void ChangeTicker::stop()
{
    tick_ = nullptr;
    if (!thread_.joinable())
        return;
    // The thread blocks in the timer read: one last expiry, at once, wakes it.
    stopping_ = true;
    itimerspec now{};
    now.it_value.tv_nsec = 1;
    timerfd_settime(timerFd_, 0, &now, nullptr);
    thread_.join();
    TimerFd::arm(timerFd_, 0);
    notifier_->setEnabled(false);
    TimerFd::take(wakeFd_); // a wake-up the main thread has not taken
    sample_ = nullptr;
}

void ChangeTicker::run()
{
    Sample last{};
    bool first = true;
    int tail = 0;
    for (;;) {
        if (!TimerFd::take(timerFd_) || stopping_)
            return;
        const Sample now = sample_();
        if (first || now != last) {
            first = false;
            last = now;
            tail = tailTicks_;
        } else if (tail > 0) {
            --tail;
        } else {
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(latestLock_);
            latest_ = now;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto put = write(wakeFd_, &one, sizeof one);
    }
}

void ChangeTicker::fire()
{
    if (!TimerFd::take(wakeFd_))
        return;
    Sample latest;
    {
        const std::lock_guard<std::mutex> hold(latestLock_);
        latest = latest_;
    }
    // Several intervals may have passed: one tick sees the latest sample.
    if (auto tick = tick_) // the tick may stop the ticker
        tick(latest);
}
