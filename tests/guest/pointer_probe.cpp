// The helper's pointer device layer on the real event nodes, as the helper
// runs it, printing what it reports: one line for each press or release and
// each change of what it has open. The guest's case table drives it.
//
//   down|up BUTTON T NOW   button in the helper's numbering; T the event's
//                          time, NOW when it was delivered (ms, monotonic)
//   summary pointers=N open=N denied=N touchpad=0|1 typing=N away=0|1 defaults=0|1
//
//   blocked MS             the longest the main thread went without running
//                          its event loop since "watch" (a 1 ms timer)
//
// Commands, one a line on standard input: "session 0|1" (the login session
// left or back in front), "summary", "stall MS" (the main thread sleeps, as
// a slow D-Bus call would hold it), "watch", "blocked", "quit".
#include "platform/input/InputSettings.h"
#include "platform/input/PointerDevices.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <algorithm>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

void printSummary(const PointerDevices::Summary &s)
{
    std::printf("summary pointers=%d open=%d denied=%d touchpad=%d typing=%d away=%d defaults=%d\n",
        s.pointers, s.open, s.denied, int(s.touchpad), s.typing, int(s.away), int(s.defaults));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    PointerDevices devices;
    devices.setSettings(InputSettings::current());
    devices.onButton = [](PointerEvent::Kind kind, qint64 button, double t) {
        std::printf("%s %lld %.3f %.3f\n", kind == PointerEvent::Kind::Down ? "down" : "up",
            static_cast<long long>(button), t, monotonicMs());
        std::fflush(stdout);
    };
    devices.onChanged = [&devices] { printSummary(devices.summary()); };
    devices.start();
    printSummary(devices.summary());

    // The main thread's longest gap between two 1 ms ticks.
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    double lastTick = 0;
    double longest = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const double now = monotonicMs();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, std::size_t(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit")
                QCoreApplication::quit();
            else if (line == "summary")
                printSummary(devices.summary());
            else if (line.rfind("session ", 0) == 0)
                devices.setSessionActive(line == "session 1");
            else if (line.rfind("stall ", 0) == 0)
                usleep(useconds_t(std::stoi(line.substr(6)) * 1000));
            else if (line == "watch") {
                lastTick = monotonicMs();
                longest = 0;
                ticks.start();
            } else if (line == "blocked") {
                ticks.stop();
                std::printf("blocked %.3f\n", longest);
                std::fflush(stdout);
            }
        }
    });
    return app.exec();
}
