#include "platform/wayland/kwin/KWinClickCallee.h"

const QString KWinClickCallee::path = QStringLiteral("/example/vorn/Helper/KWinClicks");

KWinClickCallee::KWinClickCallee(const QDBusConnection &bus)
    : CompositorCallee(bus, QStringLiteral("org.kde.KWin"))
{ }

void KWinClickCallee::Button(bool pressed, uint code, uint qtButton, double x, double y, qulonglong us)
{
    if (!fromOwner())
        return;
    if (onButton)
        onButton(pressed, code, qtButton, x, y, us);
}
