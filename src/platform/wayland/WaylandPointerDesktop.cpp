#include "platform/wayland/WaylandPointerDesktop.h"

#include "platform/linux/Uptime.h"

WaylandPointerDesktop::WaylandPointerDesktop(std::unique_ptr<PointerDevices> devices, Clock clock)
    : devices_(std::move(devices))
    , clock_(clock ? std::move(clock) : Clock(Uptime::seconds))
    , ticker_(tickIntervalNs)
{
    devices_.onClickStatusChanged = [this] { clickStatusChanged(&devices_); };
}

WaylandPointerDesktop::~WaylandPointerDesktop()
{
    onClickAccess = nullptr;
    ticker_.stop();
    serveClicks(nullptr);
}

ClickState WaylandPointerDesktop::clickAccess() const
{
    return (clicks_ ? clicks_ : &devices_)->clickStatus().clicks;
}

void WaylandPointerDesktop::setSessionActive(bool active)
{
    devices_.setSessionActive(active);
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
    if (clicks_ && clicks_->clicksRunning())
        state.buttons = clicks_->heldButtons();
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

void WaylandPointerDesktop::serveClicks(ClickSource *source)
{
    if (source == clicks_) {
        if (clicks_)
            clicks_->startClicks();
        return;
    }
    // The old source's releases still count: it is detached after stopping.
    if (ClickSource *old = clicks_) {
        old->stopClicks();
        old->onClick = nullptr;
        old->onClickActivity = nullptr;
        if (old != &devices_)
            old->onClickStatusChanged = nullptr;
    }
    clicks_ = source;
    if (clicks_) {
        clicks_->onClick = [this](const ClickSource::Click &c) { click(c); };
        clicks_->onClickActivity = [this] { wake(); };
        if (clicks_ != &devices_)
            clicks_->onClickStatusChanged = [this, source] { clickStatusChanged(source); };
        clicks_->startClicks();
    }
    clickStatusChanged(clicks_);
}

void WaylandPointerDesktop::startButtonEvents(std::function<void(const PointerEvent &)> handler)
{
    buttons_ = std::move(handler);
}

void WaylandPointerDesktop::stopButtonEvents()
{
    buttons_ = nullptr;
}

void WaylandPointerDesktop::click(const ClickSource::Click &click)
{
    wake();
    // A press is placed where its source saw it, else where the pointer was
    // last seen, also while the cursor is hidden. Seen off the shared
    // screens it cannot be placed, and the source is told so, not 0,0: it
    // still has to know the button went down, or up.
    if (!buttons_)
        return;
    std::optional<CursorGeometry::Point> where;
    if (click.at)
        where = place ? place(*click.at) : *click.at;
    if (!where && position)
        where = position();
    if (!where && lastSeen)
        where = lastSeen();
    // A copy: the handler may stop the events, which resets buttons_.
    const auto handler = buttons_;
    handler(where ? PointerEvent{ click.kind, click.t, where->x, where->y, click.button }
                  : unplaced(click.kind, click.t, click.button));
}

// Only what the serving source shows (or, with none serving, the devices)
// is told, once for each change.
void WaylandPointerDesktop::clickStatusChanged(ClickSource *source)
{
    if (source != (clicks_ ? clicks_ : &devices_))
        return;
    const ClickState now = clickAccess();
    if (told_ == now)
        return;
    told_ = now;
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
