#include "platform/x11/X11Session.h"

#include "platform/x11/X11PointerDesktop.h"

#include <QSocketNotifier>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace {

// Errors from requests on devices or monitors that vanished meanwhile are
// expected; Xlib's default handler would end the process.
int ignoreError(Display *, XErrorEvent *)
{
    return 0;
}

// One change of the screen configuration arrives as several X events,
// sometimes spread over a few reads: they are announced once, after a
// short quiet spell.
constexpr int announceDelayMs = 50;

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

} // namespace

std::unique_ptr<X11Session> X11Session::open(QString &error)
{
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) {
        error = QStringLiteral("no X display: DISPLAY is not set; run this inside an X11 session");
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
    if (!error.isEmpty()) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11Session>(new X11Session(display, xiOpcode, randrEventBase));
}

X11Session::X11Session(Display *display, int xiOpcode, int randrEventBase)
    : display_(display)
    , xiOpcode_(xiOpcode)
    , randrEventBase_(randrEventBase)
{
    XSetErrorHandler(ignoreError);
    desktop_ = std::make_unique<X11PointerDesktop>(*this, masterPointerOf(display));

    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, StructureNotifyMask);
    XRRSelectInput(display_, root,
        RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    announce_ = std::make_unique<QTimer>();
    announce_->setSingleShot(true);
    announce_->setInterval(announceDelayMs);
    QObject::connect(announce_.get(), &QTimer::timeout, [this] {
        if (onDisplaysChanged)
            onDisplaysChanged();
    });
    origin_ = Displays::primaryOrigin(monitors());

    notifier_
        = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { pump(); });
    pump();
}

X11Session::~X11Session()
{
    notifier_.reset();
    announce_.reset();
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
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        changed = dispatch(event) || changed;
    }
    pumping_ = false;
    if (changed)
        screenChanged();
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
    // Positions move into the new space at once; the announcement waits
    // for the rest of the burst.
    origin_ = Displays::primaryOrigin(monitors());
    announce_->start();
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
