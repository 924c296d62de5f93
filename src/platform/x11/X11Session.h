#pragma once

#include "pointer/DesktopSession.h"
#include "pointer/Displays.h"

#include <QJsonArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class X11PointerDesktop;
typedef struct _XDisplay Display;
typedef union _XEvent XEvent;
typedef struct xcb_connection_t xcb_connection_t;

// The helper's own connection to the X server, driven from the main event
// loop. It reads the pointer and the monitors and watches for changes of
// the screen configuration.
class X11Session final : public DesktopSession
{
public:
    // Opens $DISPLAY and checks for XInput 2.2 and RandR 1.5. On failure
    // returns nothing and sets `error` to one line saying what is missing.
    static std::unique_ptr<X11Session> open(QString &error);
    ~X11Session() override;
    X11Session(const X11Session &) = delete;
    X11Session &operator=(const X11Session &) = delete;

    PointerDesktop &desktop() override;
    DisplayList current() override;
    // An X server shows every pointer motion and button to any client.
    CaptureStatus status() const override { return {}; }

    // Root coordinates of the global space's origin.
    Displays::Origin origin() const { return origin_; }

    Display *display() const { return display_; }
    // Handles everything the server has sent. Xlib reads events into its
    // queue while it waits for any reply, where the socket notifier cannot
    // see them: call this after every request.
    void pump();

private:
    X11Session(Display *display, xcb_connection_t *poll, int xiOpcode, int randrEventBase);
    // The server shows every motion and button to any client that selects
    // them, which the pointer desktop does while it delivers: there is no
    // session to open and nobody to ask.
    void beginCapture() override { }
    void endCapture() override { }
    bool dispatch(XEvent &event); // true for a screen-configuration event
    std::vector<MonitorRecord> monitors();
    // After a burst of configuration events: the new origin, and the new
    // list announced when it differs from the last one announced.
    void screenChanged();

    Display *display_;
    int xiOpcode_;
    int randrEventBase_;
    Displays::Origin origin_;
    QJsonArray announced_;
    bool pumping_ = false;
    std::unique_ptr<X11PointerDesktop> desktop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
