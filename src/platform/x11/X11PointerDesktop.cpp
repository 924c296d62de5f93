#include "platform/x11/X11PointerDesktop.h"

#include "platform/linux/Uptime.h"
#include "platform/x11/X11Session.h"

#include <algorithm>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xinput.h>

namespace {
constexpr int maxButtons = 256;
} // namespace

X11PointerDesktop::X11PointerDesktop(
    X11Session &session, xcb_connection_t *poll, int masterPointer, qint32 clockOffsetMs)
    : session_(session)
    , display_(session.display())
    , poll_(poll)
    , root_(quint32(DefaultRootWindow(display_)))
    , masterPointer_(masterPointer)
    , clockOffsetMs_(clockOffsetMs)
    , ticker_(tickIntervalNs, settleTicks)
{ }

X11PointerDesktop::~X11PointerDesktop()
{
    ticker_.stop();
    if (handler_)
        selectRawButtons(false);
    xcb_disconnect(poll_);
}

double X11PointerDesktop::uptime()
{
    return Uptime::seconds();
}

X11PointerDesktop::Reading X11PointerDesktop::query()
{
    Reading reading;
    // Errors come back as a null reply: nothing is left queued.
    xcb_input_xi_query_pointer_reply_t *reply = xcb_input_xi_query_pointer_reply(
        poll_, xcb_input_xi_query_pointer(poll_, root_, xcb_input_device_id_t(masterPointer_)),
        nullptr);
    if (!reply)
        return reading;
    // On another X screen the pointer has no position on ours.
    reading.known = reply->same_screen;
    reading.rootX = reply->root_x;
    reading.rootY = reply->root_y;
    const uint32_t *words = xcb_input_xi_query_pointer_buttons(reply);
    const int count = xcb_input_xi_query_pointer_buttons_length(reply);
    for (int i = 0; i < std::min(count, 2); ++i)
        reading.xButtons |= quint64(words[i]) << (32 * i);
    std::free(reply);
    return reading;
}

ChangeTicker::Sample X11PointerDesktop::toSample(const Reading &r)
{
    return { r.known, r.rootX, r.rootY, qint64(r.xButtons) };
}

X11PointerDesktop::Reading X11PointerDesktop::fromSample(const ChangeTicker::Sample &s)
{
    return { s[0] != 0, qint32(s[1]), qint32(s[2]), quint64(s[3]) };
}

PointerDesktop::State X11PointerDesktop::pointer()
{
    const Reading reading = tickReading_ ? *tickReading_ : query();
    State state;
    state.known = reading.known;
    if (!reading.known)
        return state;
    const Displays::Origin origin = session_.origin();
    state.x = reading.rootX / 65536.0 - origin.x;
    state.y = reading.rootY / 65536.0 - origin.y;
    unsigned char mask[8];
    for (int i = 0; i < 8; ++i)
        mask[i] = (reading.xButtons >> (8 * i)) & 0xff;
    state.buttons = ButtonNumbering::maskFromX(mask, sizeof mask);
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
    ticker_.start([this] { return toSample(query()); },
        [this, tick = std::move(tick)](const ChangeTicker::Sample &sample) {
            tickReading_ = fromSample(sample);
            tick();
            tickReading_.reset();
        });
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
    const double t
        = Uptime::unwrapServerTime(quint32(serverTime), uptime() * 1000, clockOffsetMs_);
    // Raw events carry no position: the pointer's is read as the event is
    // handled. Off our screen there is none to give.
    const State state = pointer();
    if (!state.known)
        return;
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
