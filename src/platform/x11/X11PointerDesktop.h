#pragma once

#include "platform/x11/ButtonNumbering.h"
#include "platform/linux/ChangeTicker.h"
#include "pointer/PointerDesktop.h"

#include <optional>
#include <unordered_map>

class X11Session;
typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

// The pointer on X11: XInput 2 raw button events on the root window (they
// arrive for every client's windows, grabs included), XIQueryPointer on the
// master pointer for the poll, and a 120 Hz tick.
//
// The poll has an xcb connection of its own: a query is one request and one
// reply, and the session's connection is read only when the server has sent
// it something. The tick's thread queries at 120 Hz and wakes the main
// thread only while the pointer moves or its buttons change. On a third
// connection, read by that thread alone, it takes raw motion and button
// events: a pointer at rest sends none, so once the settle ticks are over
// the thread stops querying until the next one, and a tracked pointer at
// rest costs nothing.
class X11PointerDesktop : public PointerDesktop
{
public:
    // Takes `poll` and `activity` (may be null), open connections to the
    // same server with XInput 2 announced. `clockOffsetMs`: the server
    // clock minus local uptime.
    X11PointerDesktop(X11Session &session, xcb_connection_t *poll, xcb_connection_t *activity,
        int masterPointer, qint32 clockOffsetMs);
    ~X11PointerDesktop() override;

    double uptime() override;
    State pointer() override;
    void startButtonEvents(std::function<void(const PointerEvent &)> handler) override;
    void stopButtonEvents() override;
    void startTick(std::function<void()> tick) override;
    void stopTick() override;

    // A raw button event: the physical button of a slave device, stamped
    // with the server's 32-bit millisecond time.
    void handleRaw(bool press, int sourceDevice, int rawButton, unsigned long serverTime);
    void pointerMappingChanged();

private:
    struct Reading
    {
        bool read = false; // the server answered
        bool known = false; // on our screen
        qint32 rootX = 0; // 16.16 fixed point
        qint32 rootY = 0;
        quint64 xButtons = 0; // X buttons 0..63, bit n for button n
        double at = 0; // seconds of uptime, just before the query
    };
    // Safe on any thread: xcb serialises the requests.
    Reading query();
    static ChangeTicker::Sample toSample(const Reading &r);
    static Reading fromSample(const ChangeTicker::Sample &s, double at);
    void selectRawButtons(bool on);
    // Raw motion and buttons (and the root's motion) on the activity
    // connection: what ends a rest.
    void selectActivity(bool on);
    bool drainActivity();
    const ButtonNumbering::ButtonMap &deviceMap(int deviceId);
    const ButtonNumbering::ButtonMap &coreMap();

    X11Session &session_;
    Display *display_;
    xcb_connection_t *poll_;
    xcb_connection_t *activity_;
    quint32 root_;
    int masterPointer_;
    qint32 clockOffsetMs_;
    std::function<void(const PointerEvent &)> handler_;
    ChangeTicker ticker_;
    // During a tick, pointer() gives the ticker's reading: the tick sees
    // exactly what the ticker compared.
    std::optional<Reading> tickReading_;
    // Button maps change rarely and are read on every click: kept until a
    // MappingNotify or the next start.
    std::unordered_map<int, ButtonNumbering::ButtonMap> deviceMaps_;
    ButtonNumbering::ButtonMap coreMap_;
};
