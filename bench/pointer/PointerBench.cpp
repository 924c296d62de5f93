// Figures for pointer capture on a real X server ($DISPLAY, normally a
// private Xvfb started by run.sh):
//   1. latency from an XTEST button press to the `down` event reaching
//      onEvent: through the raw-event monitors, with the monitors off (poll
//      only), and for `xinput test-xi2 --root` seeing the same presses;
//   2. CPU per second of a running source at rest beside a bare loop that
//      only calls XIQueryPointer 120 times a second;
//   3. wake-ups per second of a stopped source (and of a running one).
#include "platform/linux/Uptime.h"
#include "platform/x11/X11Session.h"
#include "pointer/PointerSource.h"
#include "pointer/PollOnlyDesktop.h"

#include <QCoreApplication>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// `xinput test-xi2 --root`, line-buffered, noting when each raw press it
// prints reaches us.
class XinputWatcher
{
public:
    XinputWatcher()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char *argv[] = { const_cast<char *>("stdbuf"), const_cast<char *>("-oL"),
            const_cast<char *>("xinput"), const_cast<char *>("test-xi2"),
            const_cast<char *>("--root"), nullptr };
        if (posix_spawnp(&pid_, "stdbuf", &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        input_ = fdopen(fds[0], "r");
        reader_ = std::thread([this] { read(); });
    }
    ~XinputWatcher() { stop(); }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        if (input_) {
            std::fclose(input_);
            input_ = nullptr;
        }
    }

    bool running() const { return pid_ > 0; }

    // Arrival time of the first press printed at or after `since`, waiting
    // up to `waitSeconds` for it.
    std::optional<double> pressAfter(double since, double waitSeconds)
    {
        const double deadline = Uptime::seconds() + waitSeconds;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                while (!presses_.empty()) {
                    const double t = presses_.front();
                    presses_.pop_front();
                    if (t >= since)
                        return t;
                }
            }
            if (Uptime::seconds() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    void read()
    {
        char line[512];
        while (input_ && std::fgets(line, sizeof line, input_)) {
            if (std::strstr(line, "(RawButtonPress)")) {
                const double now = Uptime::seconds();
                std::lock_guard<std::mutex> lock(mutex_);
                presses_.push_back(now);
            }
        }
    }

    pid_t pid_ = -1;
    FILE *input_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    std::deque<double> presses_;
};

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
    std::size_t n = 0;
};

Percentiles percentiles(std::vector<double> ms)
{
    Percentiles p;
    p.n = ms.size();
    if (ms.empty())
        return p;
    std::sort(ms.begin(), ms.end());
    p.p50 = ms[ms.size() / 2];
    p.p99 = ms[std::min(ms.size() - 1, std::size_t(std::ceil(ms.size() * 0.99)) - 1)];
    return p;
}

// Runs the event loop until `done` or the timeout.
void runUntil(const std::function<bool()> &done, int timeoutMs)
{
    const double deadline = Uptime::seconds() + timeoutMs / 1000.0;
    while (!done() && Uptime::seconds() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct ClickRun
{
    std::vector<double> source; // ms from the press to onEvent
    std::vector<double> xinput; // ms from the press to xinput's line
    int lost = 0;
};

// An injector thread on its own connection presses at random moments, so
// presses fall at every phase of the poll; the main thread only runs the
// event loop. Presses rotate over five buttons, so each button's presses
// stay further apart than the 60 ms in which a repeat counts as the same,
// and each is held 20 ms, so the poll alone sees it too.
ClickRun measureClicks(PointerDesktop &desktop, int presses, XinputWatcher *xinput)
{
    static const unsigned xButtons[] = { 1, 3, 2, 8, 9 };
    PointerSource source(desktop);
    std::vector<double> downs;
    source.onEvent = [&downs](const PointerEvent &e) {
        if (e.kind == PointerEvent::Kind::Down)
            downs.push_back(Uptime::seconds());
    };
    // A timer lets the loop notice the end even when no event comes: a
    // source at rest may not wake it.
    QTimer keepAwake;
    keepAwake.start(50);
    source.start();
    runUntil([] { return false; }, 100);

    std::vector<double> sent(std::size_t(presses), 0.0);
    std::atomic<bool> done{ false };
    std::thread injector([&] {
        Display *display = XOpenDisplay(nullptr);
        unsigned seed = 12345;
        for (int i = 0; i < presses; ++i) {
            seed = seed * 1103515245 + 12345;
            std::this_thread::sleep_for(std::chrono::microseconds(5000 + (seed >> 8) % 8000));
            const unsigned button = xButtons[i % 5];
            sent[std::size_t(i)] = Uptime::seconds();
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XFlush(display);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            XTestFakeButtonEvent(display, button, False, CurrentTime);
            XFlush(display);
        }
        XSync(display, False);
        XCloseDisplay(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
    });
    runUntil([&done] { return done.load(); }, 60000 + presses * 100);
    injector.join();
    source.stop();

    ClickRun run;
    if (downs.size() != sent.size()) {
        run.lost = int(sent.size()) - int(downs.size());
        return run;
    }
    for (std::size_t i = 0; i < sent.size(); ++i)
        run.source.push_back((downs[i] - sent[i]) * 1000);
    if (xinput) {
        for (double at : sent) {
            if (auto seen = xinput->pressAfter(at, 0.5))
                run.xinput.push_back((*seen - at) * 1000);
        }
    }
    return run;
}

void printLatency(const char *name, const std::vector<double> &ms)
{
    const Percentiles p = percentiles(ms);
    std::printf("  %-34s p50 %6.3f ms   p99 %6.3f ms   (n=%zu)\n", name, p.p50, p.p99, p.n);
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long threadSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Runs the event loop for `seconds` with nothing of ours scheduled: a
// helper thread ends it, which costs one wake-up at the end.
void idleLoop(double seconds)
{
    QEventLoop loop;
    std::thread ender([&loop, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    ender.join();
}

// The least a 120 Hz poll can cost: a timerfd and XIQueryPointer, nothing else.
double bareLoopCpuPerSecond(double seconds)
{
    Display *display = XOpenDisplay(nullptr);
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display, XIAllMasterDevices, &count);
    int master = 0;
    for (int i = 0; i < count && !master; ++i) {
        if (devices[i].use == XIMasterPointer)
            master = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec spec{};
    spec.it_interval.tv_nsec = 1000000000L / 120;
    spec.it_value = spec.it_interval;
    timerfd_settime(fd, 0, &spec, nullptr);
    const double cpu0 = processCpuSeconds();
    const double end = Uptime::seconds() + seconds;
    while (Uptime::seconds() < end) {
        std::uint64_t expirations = 0;
        if (read(fd, &expirations, sizeof expirations) != sizeof expirations)
            break;
        Window root = 0, child = 0;
        double rx = 0, ry = 0, wx = 0, wy = 0;
        XIButtonState buttons{};
        XIModifierState modifiers{};
        XIGroupState group{};
        XIQueryPointer(display, master, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx,
            &wy, &buttons, &modifiers, &group);
        XFree(buttons.mask);
    }
    const double cpu = processCpuSeconds() - cpu0;
    close(fd);
    XCloseDisplay(display);
    return cpu / seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int presses = 500;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--presses") == 0)
            presses = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
    }

    QString error;
    auto session = X11Session::open(error);
    if (!session) {
        std::fprintf(stderr, "pointer bench: %s\n", qPrintable(error));
        return 1;
    }
    Display *injector = XOpenDisplay(nullptr);
    int event = 0, errorBase = 0, major = 0, minor = 0;
    if (!injector || !XTestQueryExtension(injector, &event, &errorBase, &major, &minor)) {
        std::fprintf(stderr, "pointer bench: XTEST is needed to inject presses\n");
        return 1;
    }

    std::printf("Click latency, XTEST press to the down event (%d presses each)\n", presses);
    {
        XinputWatcher xinput;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // xinput selects its events
        const ClickRun monitored = measureClicks(session->desktop(), presses, &xinput);
        xinput.stop();
        PollOnlyDesktop pollOnly(session->desktop());
        const ClickRun polled = measureClicks(pollOnly, presses, nullptr);
        printLatency("source, monitors and poll", monitored.source);
        printLatency("source, poll only", polled.source);
        printLatency("xinput test-xi2 --root", monitored.xinput);
        if (monitored.lost || polled.lost)
            std::printf(
                "  lost presses: %d with monitors, %d poll only\n", monitored.lost, polled.lost);
        const Percentiles a = percentiles(monitored.source);
        const Percentiles b = percentiles(monitored.xinput);
        if (b.p50 > 0)
            std::printf("  p50 source / p50 xinput = %.2f\n", a.p50 / b.p50);
    }

    std::printf("CPU at rest, %.0f s each\n", seconds);
    {
        PointerSource source(session->desktop());
        int events = 0;
        source.onEvent = [&events](const PointerEvent &) { ++events; };
        source.start();
        const double cpu0 = processCpuSeconds();
        const long switches0 = threadSwitches();
        idleLoop(seconds);
        const double sourceCpu = (processCpuSeconds() - cpu0) / seconds;
        const double runningWakeups = (threadSwitches() - switches0) / seconds;
        source.stop();
        const double bareCpu = bareLoopCpuPerSecond(seconds);
        std::printf(
            "  running source                     %7.1f us CPU per second\n", sourceCpu * 1e6);
        std::printf(
            "  bare XIQueryPointer loop at 120 Hz %7.1f us CPU per second\n", bareCpu * 1e6);
        std::printf("  ratio                              %7.2f\n", sourceCpu / bareCpu);
        std::printf("Wake-ups per second (main thread context switches)\n");
        std::printf("  running source                     %7.1f\n", runningWakeups);
    }
    {
        PointerSource source(session->desktop());
        source.start();
        source.stop();
        const long switches0 = threadSwitches();
        idleLoop(seconds);
        const long switches = threadSwitches() - switches0;
        std::printf("  stopped source                     %7.1f  (%ld in %.0f s, the last one "
                    "ends the measurement)\n",
            switches / seconds, switches, seconds);
    }
    XCloseDisplay(injector);
    return 0;
}
