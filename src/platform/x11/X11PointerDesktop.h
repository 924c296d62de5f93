#pragma once

#include "platform/x11/ButtonNumbering.h"
#include "platform/linux/PreciseTicker.h"
#include "pointer/PointerDesktop.h"

#include <unordered_map>

class X11Session;
typedef struct _XDisplay Display;

// The pointer on X11: XInput 2 raw button events on the root window (they
// arrive for every client's windows, grabs included), XIQueryPointer on the
// master pointer for the poll, and a timerfd for the 120 Hz tick.
class X11PointerDesktop : public PointerDesktop
{
public:
    X11PointerDesktop(X11Session &session, int masterPointer);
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
    void selectRawButtons(bool on);
    const ButtonNumbering::ButtonMap &deviceMap(int deviceId);
    const ButtonNumbering::ButtonMap &coreMap();

    X11Session &session_;
    Display *display_;
    int masterPointer_;
    std::function<void(const PointerEvent &)> handler_;
    PreciseTicker ticker_;
    // Button maps change rarely and are read on every click: kept until a
    // MappingNotify or the next start.
    std::unordered_map<int, ButtonNumbering::ButtonMap> deviceMaps_;
    ButtonNumbering::ButtonMap coreMap_;
};
