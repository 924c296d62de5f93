#include "platform/x11/X11PointerDesktop.h"

#include "platform/linux/Uptime.h"
#include "platform/x11/X11Session.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

namespace {
constexpr long long tickNs = 1000000000LL / 120;
constexpr int maxButtons = 256;
} // namespace

X11PointerDesktop::X11PointerDesktop(X11Session &session, int masterPointer)
    : session_(session)
    , display_(session.display())
    , masterPointer_(masterPointer)
    , ticker_(tickNs)
{ }

X11PointerDesktop::~X11PointerDesktop()
{
    ticker_.stop();
    if (handler_)
        selectRawButtons(false);
}

double X11PointerDesktop::uptime()
{
    return Uptime::seconds();
}

PointerDesktop::State X11PointerDesktop::pointer()
{
    Window root = 0;
    Window child = 0;
    double rootX = 0;
    double rootY = 0;
    double winX = 0;
    double winY = 0;
    XIButtonState buttons{};
    XIModifierState modifiers{};
    XIGroupState group{};
    const Bool ok = XIQueryPointer(display_, masterPointer_, DefaultRootWindow(display_), &root,
        &child, &rootX, &rootY, &winX, &winY, &buttons, &modifiers, &group);
    State state;
    if (ok) {
        const Displays::Origin origin = session_.origin();
        state.x = rootX - origin.x;
        state.y = rootY - origin.y;
        state.buttons = ButtonNumbering::maskFromX(buttons.mask, buttons.mask_len);
    }
    if (buttons.mask)
        XFree(buttons.mask);
    session_.pump();
    return state;
}

void X11PointerDesktop::startButtonEvents(std::function<void(const PointerEvent &)> handler)
{
    handler_ = std::move(handler);
    // Maps may have changed unannounced while nothing was watching.
    deviceMaps_.clear();
    coreMap_.clear();
    selectRawButtons(true);
}

void X11PointerDesktop::stopButtonEvents()
{
    if (!handler_)
        return;
    handler_ = nullptr;
    selectRawButtons(false);
}

void X11PointerDesktop::startTick(std::function<void()> tick)
{
    ticker_.start(std::move(tick));
}

void X11PointerDesktop::stopTick()
{
    ticker_.stop();
}

void X11PointerDesktop::selectRawButtons(bool on)
{
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
    }
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    session_.pump(); // flushes the selection
}

void X11PointerDesktop::handleRaw(
    bool press, int sourceDevice, int rawButton, unsigned long serverTime)
{
    if (!handler_)
        return;
    const int logical = ButtonNumbering::logical(rawButton, deviceMap(sourceDevice), coreMap());
    const auto button = ButtonNumbering::fromX(logical);
    if (!button)
        return;
    const double t = Uptime::unwrapServerTime(quint32(serverTime), uptime() * 1000);
    // Raw events carry no position: the pointer's is read as the event is handled.
    const State state = pointer();
    const PointerEvent out = press ? PointerEvent::down(t, state.x, state.y, *button)
                                   : PointerEvent::up(t, state.x, state.y, *button);
    auto handler = handler_;
    handler(out);
}

void X11PointerDesktop::pointerMappingChanged()
{
    deviceMaps_.clear();
    coreMap_.clear();
}

const ButtonNumbering::ButtonMap &X11PointerDesktop::deviceMap(int deviceId)
{
    const auto known = deviceMaps_.find(deviceId);
    if (known != deviceMaps_.end())
        return known->second;
    ButtonNumbering::ButtonMap map;
    if (XDevice *device = XOpenDevice(display_, XID(deviceId))) {
        unsigned char buttons[maxButtons];
        const int count = XGetDeviceButtonMapping(display_, device, buttons, maxButtons);
        if (count > 0)
            map.assign(buttons, buttons + std::min(count, maxButtons));
        XCloseDevice(display_, device);
    }
    session_.pump();
    return deviceMaps_[deviceId] = std::move(map);
}

const ButtonNumbering::ButtonMap &X11PointerDesktop::coreMap()
{
    if (coreMap_.empty()) {
        unsigned char buttons[maxButtons];
        const int count = XGetPointerMapping(display_, buttons, maxButtons);
        if (count > 0)
            coreMap_.assign(buttons, buttons + std::min(count, maxButtons));
        session_.pump();
    }
    return coreMap_;
}
