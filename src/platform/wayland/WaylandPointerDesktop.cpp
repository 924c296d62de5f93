#include "platform/wayland/WaylandPointerDesktop.h"

#include "platform/linux/Uptime.h"

namespace {
constexpr long long tickNs = 1000000000LL / 120;
} // namespace

WaylandPointerDesktop::WaylandPointerDesktop()
    : ticker_(tickNs)
{ }

WaylandPointerDesktop::~WaylandPointerDesktop()
{
    ticker_.stop();
}

double WaylandPointerDesktop::uptime()
{
    return Uptime::seconds();
}

PointerDesktop::State WaylandPointerDesktop::pointer()
{
    State state;
    const auto where = position ? position() : std::nullopt;
    state.known = where.has_value();
    if (where) {
        state.x = where->x;
        state.y = where->y;
    }
    return state;
}

void WaylandPointerDesktop::startButtonEvents(std::function<void(const PointerEvent &)> handler)
{
    buttons_ = std::move(handler);
}

void WaylandPointerDesktop::stopButtonEvents()
{
    buttons_ = nullptr;
}

void WaylandPointerDesktop::startTick(std::function<void()> tick)
{
    ticker_.start(std::move(tick));
    if (onCapture)
        onCapture(true);
}

void WaylandPointerDesktop::stopTick()
{
    ticker_.stop();
    if (onCapture)
        onCapture(false);
}
