#pragma once

#include "pointer/PointerDesktop.h"

// A desktop whose clock, pointer and buttons the test sets, and whose button
// delivery and tick the test fires by hand.
class FakeDesktop : public PointerDesktop
{
public:
    double clock = 1000; // seconds of uptime
    State state;
    std::function<void(const PointerEvent &)> buttonHandler;
    std::function<void()> tickHandler;
    int buttonStarts = 0;
    int tickStarts = 0;

    double uptime() override { return clock; }
    State pointer() override { return state; }
    void startButtonEvents(std::function<void(const PointerEvent &)> handler) override
    {
        buttonHandler = std::move(handler);
        ++buttonStarts;
    }
    void stopButtonEvents() override { buttonHandler = nullptr; }
    void startTick(std::function<void()> tick) override
    {
        tickHandler = std::move(tick);
        ++tickStarts;
    }
    void stopTick() override { tickHandler = nullptr; }

    // Both do nothing while the source has not asked for them, as on X11.
    void deliver(const PointerEvent &event)
    {
        if (buttonHandler)
            buttonHandler(event);
    }
    void tick()
    {
        if (tickHandler)
            tickHandler();
    }
};
