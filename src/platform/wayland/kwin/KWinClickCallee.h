#pragma once

#include "platform/wayland/CompositorCallee.h"

#include <functional>

// The helper's D-Bus object the KWin plugin calls
// (example.vorn.Helper.KWinClicks at /example/vorn/Helper/KWinClicks), once
// for each press and release: whether pressed, the evdev code (0 where KWin
// has none), Qt's button, the point in KWin's global logical space and the
// event's time in µs of CLOCK_MONOTONIC. Only org.kde.KWin's connection is
// heard.
class KWinClickCallee : public CompositorCallee
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "example.vorn.Helper.KWinClicks")
public:
    static const QString path;

    explicit KWinClickCallee(const QDBusConnection &bus);

    std::function<void(bool pressed, quint32 code, quint32 qtButton, double x, double y, quint64 us)>
        onButton;

public Q_SLOTS:
    void Button(bool pressed, uint code, uint qtButton, double x, double y, qulonglong us);
};
