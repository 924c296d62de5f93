#include "platform/wayland/ClickSource.h"

#include "platform/linux/Uptime.h"

void ClickSource::releaseHeld(quint32 held, std::function<void(const Click &)> clicked)
{
    const double t = Uptime::seconds() * 1000;
    for (qint64 b = 0; b < 32 && clicked && held; ++b) {
        if (held & (1u << b))
            clicked(Click{ PointerEvent::Kind::Up, b, t, std::nullopt });
    }
}
