#include "platform/x11/DisplayProbe.h"

#include <X11/Xlib.h>

bool x11DisplayAvailable(QString &error)
{
    const char *name = XDisplayName(nullptr);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        error = name && *name
            ? QStringLiteral("cannot open X display %1; is an X server running there?")
                  .arg(QString::fromLocal8Bit(name))
            : QStringLiteral("no X display: DISPLAY is not set; run it inside an X11 session");
        return false;
    }
    XCloseDisplay(display);
    return true;
}
