#include "platform/linux/PreciseTicker.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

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
    itimerspec spec{};
    spec.it_interval.tv_sec = time_t(intervalNs_ / 1000000000);
    spec.it_interval.tv_nsec = long(intervalNs_ % 1000000000);
    spec.it_value = spec.it_interval;
    timerfd_settime(fd_, 0, &spec, nullptr);
    notifier_->setEnabled(true);
}

void PreciseTicker::stop()
{
    tick_ = nullptr;
    if (fd_ < 0)
        return;
    const itimerspec disarmed{};
    timerfd_settime(fd_, 0, &disarmed, nullptr);
    notifier_->setEnabled(false);
    std::uint64_t expirations = 0; // a tick that fired before the disarm
    [[maybe_unused]] auto got = read(fd_, &expirations, sizeof expirations);
}

void PreciseTicker::fire()
{
    std::uint64_t expirations = 0;
    if (read(fd_, &expirations, sizeof expirations) != sizeof expirations)
        return;
    // Missed ticks are not made up: one poll sees the current state.
    if (auto tick = tick_) // the tick may stop the ticker
        tick();
}
