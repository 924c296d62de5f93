#pragma once

#include "FakeDesktop.h"

#include "pointer/DesktopSession.h"

// A desktop session whose displays and capture status the test sets, and
// which counts how often capture was started and stopped.
class FakeSession : public DesktopSession
{
public:
    FakeDesktop pointer;
    DisplayList displays;
    int captureStarts = 0;
    int captureStops = 0;
    // Run when capture starts, as a desktop that answers at once would.
    std::function<void()> onBegin;

    PointerDesktop &desktop() override { return pointer; }
    DisplayList current() override { return displays; }
    CaptureStatus status() const override { return status_; }

    // Tells the owner even when nothing changed: a session may do so.
    void setStatus(const CaptureStatus &status)
    {
        status_ = status;
        if (onStatusChanged)
            onStatusChanged();
    }

private:
    void beginCapture() override
    {
        ++captureStarts;
        if (onBegin)
            onBegin();
    }
    void endCapture() override { ++captureStops; }

    CaptureStatus status_;
};
