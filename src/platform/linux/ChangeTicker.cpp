#include "platform/linux/ChangeTicker.h"

#include "platform/linux/TimerFd.h"
#include "platform/linux/Uptime.h"

#include <QSocketNotifier>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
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

void ChangeTicker::start(std::function<Sample()> sample, Tick tick, Waker waker)
{
    stop();
    if (timerFd_ < 0 || wakeFd_ < 0)
        return;
    sample_ = std::move(sample);
    tick_ = std::move(tick);
    waker_ = std::move(waker);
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
    waker_ = {};
}

void ChangeTicker::run()
{
    Sample last{};
    bool first = true;
    int tail = 0;
    bool woken = false; // a rest just ended: sample now, not a tick later
    for (;;) {
        if (!woken && (!TimerFd::take(timerFd_) || stopping_))
            return;
        woken = false;
        const double at = Uptime::seconds();
        const Sample now = sample_();
        // Taken every tick, so nothing piles up while the sample moves.
        const bool stirred = waker_.drain && waker_.drain();
        if (first || now != last) {
            first = false;
            last = now;
            tail = tailTicks_;
        } else if (tail > 0) {
            --tail;
        } else {
            // Activity since the sample may not show in it yet: one more.
            if (waker_.fd >= 0 && !stirred) {
                if (!rest())
                    return;
                woken = true;
            }
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(latestLock_);
            latest_ = now;
            latestAt_ = at;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto put = write(wakeFd_, &one, sizeof one);
    }
}

bool ChangeTicker::rest()
{
    TimerFd::arm(timerFd_, 0);
    // stop() makes the timer expire once, armed or not; disarming wiped out
    // an expiry it made just before, so look again.
    if (stopping_)
        return false;
    pollfd fds[] = { { timerFd_, POLLIN, 0 }, { waker_.fd, POLLIN, 0 } };
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return false;
        if (stopping_ || (fds[0].revents & POLLIN))
            return false;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            break;
    }
    waker_.drain();
    TimerFd::arm(timerFd_, intervalNs_);
    return true;
}

void ChangeTicker::fire()
{
    if (!TimerFd::take(wakeFd_))
        return;
    Sample latest;
    double at;
    {
        const std::lock_guard<std::mutex> hold(latestLock_);
        latest = latest_;
        at = latestAt_;
    }
    // Several intervals may have passed: one tick sees the latest sample.
    if (auto tick = tick_) // the tick may stop the ticker
        tick(latest, at);
}
