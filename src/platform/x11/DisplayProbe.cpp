#include "platform/x11/DisplayProbe.h"

#include "platform/SessionKind.h"

#include <X11/Xlib.h>

bool x11DisplayAvailable(QString &error)
{
    const char *name = XDisplayName(nullptr);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        error = name && *name
            ? QStringLiteral("cannot open X display %1; is an X server running there?")
                  .arg(QString::fromLocal8Bit(name))
            : noDesktopSessionError();
        return false;
    }
    XCloseDisplay(display);
    return true;
}
