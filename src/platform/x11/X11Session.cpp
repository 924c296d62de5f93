#include "platform/x11/X11Session.h"

#include "platform/SessionKind.h"
#include "platform/linux/Uptime.h"
#include "platform/x11/X11PointerDesktop.h"

#include <QSocketNotifier>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xinput.h>

#include <cstdlib>

namespace {

// Errors from requests on devices or monitors that vanished meanwhile are
// expected; Xlib's default handler would end the process.
int ignoreError(Display *, XErrorEvent *)
{
    return 0;
}

// Clocks closer than this (beyond the round trip's uncertainty) count as
// one: well inside the window in which a press seen by both the raw events
// and the poll is taken for one.
constexpr double clockToleranceMs = 20;

QString serverName(Display *display)
{
    return QString::fromLocal8Bit(DisplayString(display));
}

QString checkExtensions(Display *display, int &xiOpcode, int &randrEventBase)
{
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error))
        return QStringLiteral("the X server at %1 has no XInput extension; XInput 2.2 or later "
                              "is needed to see clicks")
            .arg(serverName(display));
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2
        || (major == 2 && minor < 2))
        return QStringLiteral("the X server at %1 offers XInput %2.%3; XInput 2.2 or later is "
                              "needed to see clicks")
            .arg(serverName(display))
            .arg(major)
            .arg(minor);
    int randrError = 0;
    if (!XRRQueryExtension(display, &randrEventBase, &randrError))
        return QStringLiteral("the X server at %1 has no RandR extension; RandR 1.5 or later is "
                              "needed to list the displays")
            .arg(serverName(display));
    major = 0;
    minor = 0;
    if (!XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5))
        return QStringLiteral("the X server at %1 offers RandR %2.%3; RandR 1.5 or later is "
                              "needed to list the displays")
            .arg(serverName(display))
            .arg(major)
            .arg(minor);
    return {};
}

int masterPointerOf(Display *display)
{
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display, XIAllMasterDevices, &count);
    int id = 0;
    for (int i = 0; i < count && id == 0; ++i) {
        if (devices[i].use == XIMasterPointer)
            id = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    return id;
}

// A connection of the pointer desktop's own, with XInput 2 announced on it; null when the
// server cannot be reached a second time.
xcb_connection_t *openPollConnection(Display *display)
{
    xcb_connection_t *poll = xcb_connect(DisplayString(display), nullptr);
    if (xcb_connection_has_error(poll)) {
        xcb_disconnect(poll);
        return nullptr;
    }
    auto *version = xcb_input_xi_query_version_reply(
        poll, xcb_input_xi_query_version(poll, 2, 2), nullptr);
    if (!version) {
        xcb_disconnect(poll);
        return nullptr;
    }
    std::free(version);
    return poll;
}

Bool isPropertyNotifyOf(Display *, XEvent *event, XPointer window)
{
    return event->type == PropertyNotify
        && event->xproperty.window == *reinterpret_cast<Window *>(window);
}

// The server clock minus local uptime, in ms. Event times are the server's
// clock, which is ours only when the server shares our monotonic clock: a
// remote server, or one in another time namespace, does not. Measured with
// the time stamp of an empty property change on a window of our own.
qint32 measureClockOffset(Display *display)
{
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    Window window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0,
        CopyFromParent, InputOnly, nullptr, CWEventMask, &attributes);
    XSync(display, False); // the round trip below is the property change alone
    const double sentMs = Uptime::seconds() * 1000;
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XIfEvent(display, &event, isPropertyNotifyOf, reinterpret_cast<XPointer>(&window));
    const double receivedMs = Uptime::seconds() * 1000;
    XDestroyWindow(display, window);
    return Uptime::serverClockOffset(
        quint32(event.xproperty.time), sentMs, receivedMs, clockToleranceMs);
}

} // namespace

std::unique_ptr<X11Session> X11Session::open(QString &error)
{
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) {
        // Only chosen without WAYLAND_DISPLAY, so no desktop is named at all.
        error = noDesktopSessionError();
        return nullptr;
    }
    Display *display = XOpenDisplay(name);
    if (!display) {
        error = QStringLiteral("cannot open the X display \"%1\"; is the X server running, and "
                               "may this user connect to it?")
                    .arg(QString::fromLocal8Bit(name));
        return nullptr;
    }
    int xiOpcode = 0;
    int randrEventBase = 0;
    error = checkExtensions(display, xiOpcode, randrEventBase);
    if (error.isEmpty() && masterPointerOf(display) == 0)
        error = QStringLiteral("the X server at %1 has no pointer").arg(serverName(display));
    xcb_connection_t *poll = error.isEmpty() ? openPollConnection(display) : nullptr;
    if (error.isEmpty() && !poll)
        error = QStringLiteral("cannot open a second connection to the X server at %1")
                    .arg(serverName(display));
    if (!error.isEmpty()) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11Session>(new X11Session(display, poll, xiOpcode, randrEventBase));
}

X11Session::X11Session(
    Display *display, xcb_connection_t *poll, int xiOpcode, int randrEventBase)
    : display_(display)
    , xiOpcode_(xiOpcode)
    , randrEventBase_(randrEventBase)
{
    XSetErrorHandler(ignoreError);
    // Without a third connection the poll never rests, and works as well.
    desktop_ = std::make_unique<X11PointerDesktop>(*this, poll, openPollConnection(display),
        masterPointerOf(display), measureClockOffset(display));

    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, StructureNotifyMask);
    XRRSelectInput(display_, root,
        RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    const std::vector<MonitorRecord> records = monitors();
    origin_ = Displays::primaryOrigin(records);
    announced_ = toJson(Displays::fromMonitors(records));

    notifier_
        = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { pump(); });
    pump();
}

X11Session::~X11Session()
{
    notifier_.reset();
    desktop_.reset(); // deselects its events on this connection
    XCloseDisplay(display_);
}

PointerDesktop &X11Session::desktop()
{
    return *desktop_;
}

void X11Session::pump()
{
    if (pumping_) // a request made while handling an event: the outer loop reads on
        return;
    pumping_ = true;
    bool changed = false;
    for (;;) {
        if (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            // A click after a configuration change belongs to the new
            // layout: the layout and its announcement go first.
            if (changed && event.type == GenericEvent) {
                screenChanged();
                changed = false;
            }
            changed = dispatch(event) || changed;
        } else if (changed) {
            // The end of what this read carried; reading the monitors may
            // queue more.
            screenChanged();
            changed = false;
        } else {
            break;
        }
    }
    pumping_ = false;
}

bool X11Session::dispatch(XEvent &event)
{
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
        if (XGetEventData(display_, &event.xcookie)) {
            const int type = event.xcookie.evtype;
            if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
                const auto *raw = static_cast<const XIRawEvent *>(event.xcookie.data);
                desktop_->handleRaw(
                    type == XI_RawButtonPress, raw->sourceid, raw->detail, raw->time);
            }
            XFreeEventData(display_, &event.xcookie);
        }
        return false;
    }
    if (event.type == MappingNotify) {
        if (event.xmapping.request == MappingPointer)
            desktop_->pointerMappingChanged();
        else
            XRefreshKeyboardMapping(&event.xmapping);
        return false;
    }
    if (event.type == randrEventBase_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        return true;
    }
    if (event.type == randrEventBase_ + RRNotify)
        return true;
    return event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display_);
}

void X11Session::screenChanged()
{
    // The origin and the announcement change together, before any pointer
    // event in the new space is read.
    const std::vector<MonitorRecord> records = monitors();
    origin_ = Displays::primaryOrigin(records);
    const QJsonArray list = toJson(Displays::fromMonitors(records));
    if (list == announced_)
        return;
    announced_ = list;
    if (onDisplaysChanged)
        onDisplaysChanged();
}

std::vector<MonitorRecord> X11Session::monitors()
{
    int count = 0;
    XRRMonitorInfo *infos = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
    std::vector<MonitorRecord> records;
    records.reserve(std::size_t(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo &m = infos[i];
        MonitorRecord r;
        r.id = m.noutput > 0 ? quint32(m.outputs[0]) : quint32(m.name);
        r.x = m.x;
        r.y = m.y;
        r.width = m.width;
        r.height = m.height;
        r.primary = m.primary;
        records.push_back(r);
    }
    if (infos)
        XRRFreeMonitors(infos);
    pump();
    return records;
}

DisplayList X11Session::current()
{
    return Displays::fromMonitors(monitors());
}
