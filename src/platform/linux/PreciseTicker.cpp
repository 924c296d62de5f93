#include "platform/linux/PreciseTicker.h"

#include "platform/linux/TimerFd.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

PreciseTicker::PreciseTicker(long long intervalNs)
    : intervalNs_(intervalNs)
    , fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (fd_ < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    notifier_->setEnabled(false);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { fire(); });
}

PreciseTicker::~PreciseTicker()
{
    notifier_.reset();
    if (fd_ >= 0)
        close(fd_);
}

void PreciseTicker::start(std::function<void()> tick)
{
    tick_ = std::move(tick);
    if (fd_ < 0)
        return;
    TimerFd::arm(fd_, intervalNs_);
    notifier_->setEnabled(true);
}

void PreciseTicker::stop()
{
    tick_ = nullptr;
    if (fd_ < 0)
        return;
    TimerFd::arm(fd_, 0);
    notifier_->setEnabled(false);
    TimerFd::take(fd_); // a tick that fired before the disarm
}

void PreciseTicker::fire()
{
    if (!TimerFd::take(fd_))
        return;
    // Missed ticks are not made up: one poll sees the current state.
    if (auto tick = tick_) // the tick may stop the ticker
        tick();
}
