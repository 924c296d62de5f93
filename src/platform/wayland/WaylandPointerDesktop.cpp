#include "platform/wayland/WaylandPointerDesktop.h"

#include "platform/linux/Uptime.h"

WaylandPointerDesktop::WaylandPointerDesktop(std::unique_ptr<PointerDevices> devices, Clock clock)
    : devices_(std::move(devices))
    , clock_(clock ? std::move(clock) : Clock(Uptime::seconds))
    , ticker_(tickIntervalNs)
{
    devices_->onButton = [this](PointerEvent::Kind kind, qint64 b, double t) { button(kind, b, t); };
    devices_->onChanged = [this] { devicesChanged(); };
    devices_->onActivity = [this] { wake(); };
}

WaylandPointerDesktop::~WaylandPointerDesktop()
{
    onClickAccess = nullptr;
    ticker_.stop();
    devices_->stop();
}

ClickState WaylandPointerDesktop::clickAccess() const
{
    if (devices_->isRunning())
        return clickStateOf(devices_->summary());
    followSettings();
    return seen_ ? *seen_ : clickStateOf(devices_->probe());
}

// Whether the desktop's settings are known shows before anything is open.
void WaylandPointerDesktop::followSettings() const
{
    if (!devices_->settings() && readSettings)
        devices_->setSettings(readSettings());
}

void WaylandPointerDesktop::setSessionActive(bool active)
{
    devices_->setSessionActive(active); // running, this says what changed
    if (devices_->isRunning())
        return;
    seen_.reset();
    if (onClickAccess)
        onClickAccess(clickAccess());
}

double WaylandPointerDesktop::uptime()
{
    return clock_();
}

PointerDesktop::State WaylandPointerDesktop::pointer()
{
    State state;
    const auto where = position ? position() : std::nullopt;
    state.known = where.has_value();
    if (where) {
        state.x = where->x;
        state.y = where->y;
        state.placedAt = positionTime ? positionTime() : 0;
    }
    if (devices_->isRunning())
        state.buttons = devices_->held();
    return state;
}

void WaylandPointerDesktop::wake()
{
    quiet_ = 0;
    if (tick_ && !ticker_.isRunning())
        ticker_.start([this] { tickOnce(); });
}

// Nothing new since the last wake, after a few ticks: the timer stops, and
// the process sleeps until a cursor sample or a button wakes it.
void WaylandPointerDesktop::tickOnce()
{
    if (quiet_ > settleTicks) {
        ticker_.stop();
        return;
    }
    ++quiet_;
    if (auto tick = tick_) // the tick may stop the source
        tick();
}

void WaylandPointerDesktop::openDevices()
{
    if (devices_->isRunning())
        return;
    followSettings();
    devices_->start();
    devicesChanged();
}

void WaylandPointerDesktop::closeDevices()
{
    devices_->stop();
}

void WaylandPointerDesktop::startButtonEvents(std::function<void(const PointerEvent &)> handler)
{
    buttons_ = std::move(handler);
}

void WaylandPointerDesktop::stopButtonEvents()
{
    buttons_ = nullptr;
}

void WaylandPointerDesktop::button(PointerEvent::Kind kind, qint64 button, double t)
{
    // A press is placed where the pointer was last seen, also while the
    // cursor is hidden. Seen off the shared screens it cannot be placed,
    // and the source is told so, not 0,0: it still has to know the button
    // went down, or up.
    if (!buttons_)
        return;
    auto where = position ? position() : std::nullopt;
    if (!where && lastSeen)
        where = lastSeen();
    // A copy: the handler may stop the events, which resets buttons_.
    const auto handler = buttons_;
    handler(where ? PointerEvent{ kind, t, where->x, where->y, button }
                  : unplaced(kind, t, button));
}

void WaylandPointerDesktop::compositorButton(
    PointerEvent::Kind kind, qint64 button, double t, CursorGeometry::Point where)
{
    if (!buttons_)
        return;
    const auto handler = buttons_;
    handler(PointerEvent { kind, t, where.x, where.y, button });
}

void WaylandPointerDesktop::devicesChanged()
{
    const ClickState now = clickStateOf(devices_->summary());
    if (seen_ == now)
        return;
    seen_ = now;
    if (onClickAccess)
        onClickAccess(now);
}

void WaylandPointerDesktop::startTick(std::function<void()> tick)
{
    tick_ = std::move(tick);
    wake();
}

void WaylandPointerDesktop::stopTick()
{
    tick_ = nullptr;
    ticker_.stop();
}
