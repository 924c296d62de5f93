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

X11PointerDesktop::X11PointerDesktop(X11Session &session, xcb_connection_t *poll,
    xcb_connection_t *activity, int masterPointer, qint32 clockOffsetMs)
    : session_(session)
    , display_(session.display())
    , poll_(poll)
    , activity_(activity)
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
    if (activity_)
        xcb_disconnect(activity_);
}

double X11PointerDesktop::uptime()
{
    return Uptime::seconds();
}

X11PointerDesktop::Reading X11PointerDesktop::query()
{
    Reading reading;
    reading.at = uptime();
    // Errors come back as a null reply: nothing is left queued.
    xcb_input_xi_query_pointer_reply_t *reply = xcb_input_xi_query_pointer_reply(
        poll_, xcb_input_xi_query_pointer(poll_, root_, xcb_input_device_id_t(masterPointer_)),
        nullptr);
    if (!reply)
        return reading;
    reading.read = true;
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
    return { int(r.read) + int(r.known), r.rootX, r.rootY, qint64(r.xButtons) };
}

X11PointerDesktop::Reading X11PointerDesktop::fromSample(const ChangeTicker::Sample &s, double at)
{
    return { s[0] >= 1, s[0] >= 2, qint32(s[1]), qint32(s[2]), quint64(s[3]), at };
}

PointerDesktop::State X11PointerDesktop::pointer()
{
    const Reading reading = tickReading_ ? *tickReading_ : query();
    State state;
    state.readAt = reading.at;
    state.buttonsKnown = reading.read;
    state.known = reading.known;
    if (!reading.read)
        return state;
    if (reading.known) {
        const Displays::Origin origin = session_.origin();
        state.x = reading.rootX / 65536.0 - origin.x;
        state.y = reading.rootY / 65536.0 - origin.y;
    }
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
    ticker_.stop();
    selectActivity(true);
    ticker_.start([this] { return toSample(query()); },
        [this, tick = std::move(tick)](const ChangeTicker::Sample &sample, double at) {
            tickReading_ = fromSample(sample, at);
            tick();
            tickReading_.reset();
        },
        activity_ ? ChangeTicker::Waker{ xcb_get_file_descriptor(activity_),
            [this] { return drainActivity(); } }
                  : ChangeTicker::Waker{});
}

void X11PointerDesktop::stopTick()
{
    if (!ticker_.isRunning())
        return;
    ticker_.stop();
    selectActivity(false);
    if (activity_)
        drainActivity();
}

// Raw events come for every device whatever grabs are active, and a pointer
// that moves or clicks sends them; one that rests sends nothing. XTEST input
// sends them too. A warp (XWarpPointer, as `xdotool mousemove` does) sends
// no raw event, only motion to the window under the pointer: the root's
// motion catches the warps that no window above it takes, and any other is
// seen at the next raw event.
void X11PointerDesktop::selectActivity(bool on)
{
    if (!activity_)
        return;
    struct
    {
        xcb_input_event_mask_t head;
        uint32_t bits;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    if (on)
        mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS
            | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_MOTION;
    xcb_input_xi_select_events(activity_, root_, 1, &mask.head);
    xcb_flush(activity_);
}

// Only the ticker's thread reads the activity connection while it runs.
bool X11PointerDesktop::drainActivity()
{
    bool stirred = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(activity_)) {
        stirred = stirred || (event->response_type & 0x7f) == XCB_GE_GENERIC;
        std::free(event);
    }
    return stirred;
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
    const auto kind = press ? PointerEvent::Kind::Down : PointerEvent::Kind::Up;
    const PointerEvent out = state.known ? PointerEvent{ kind, t, state.x, state.y, *button }
                                         : unplaced(kind, t, *button);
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
