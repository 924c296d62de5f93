// The input on a thread of its own. The caller's side never waits for the
// input: its calls become commands the thread runs in order, and what the
// thread reads comes back through a queue and an eventfd that the caller's
// event loop watches. The input itself (libinput's context, its timers, the
// devices) is made, used and freed on the thread only.
#include "platform/input/PointerInput.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

// 15 characters at most.
constexpr const char *threadName = "vorn-input";

void signal(int fd)
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void clear(int fd)
{
    quint64 count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

class InputThread final : public PointerInput
{
public:
    explicit InputThread(std::function<std::unique_ptr<PointerInput>()> make)
        : ready_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
        , wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (ready_ >= 0 && wake_ >= 0)
            thread_ = std::thread([this, make = std::move(make)] { run(make); });
    }

    ~InputThread() override
    {
        if (thread_.joinable()) {
            post([](Worker &worker) { worker.quit = true; });
            thread_.join();
        }
        if (ready_ >= 0)
            ::close(ready_);
        if (wake_ >= 0)
            ::close(wake_);
    }

    int fd() const override { return thread_.joinable() ? ready_ : -1; }
    bool opensLater() const override { return true; }

    int add(const QString &path) override
    {
        if (!thread_.joinable())
            return -ENODEV;
        const int id = ++lastId_;
        post([id, path](Worker &worker) {
            const int inner = worker.input->add(path);
            if (inner < 0) {
                worker.out.push_back({ Event::Kind::Failed, id, -inner });
                return;
            }
            worker.ids[id] = inner;
            worker.outer[inner] = id;
        });
        return id;
    }

    void remove(int device) override
    {
        post([device](Worker &worker) {
            const auto it = worker.ids.find(device);
            if (it == worker.ids.end())
                return;
            worker.outer.erase(it->second);
            worker.input->remove(it->second);
            worker.ids.erase(it);
        });
    }

    void configure(int device, const DeviceSettings &settings) override
    {
        post([device, settings](Worker &worker) {
            const auto it = worker.ids.find(device);
            if (it != worker.ids.end())
                worker.input->configure(it->second, settings);
        });
    }

    void dispatch() override
    {
        clear(ready_);
        std::lock_guard lock(mutex_);
        for (Event &event : events_)
            taken_.push_back(event);
        events_.clear();
    }

    std::optional<Event> next() override
    {
        if (taken_.empty())
            return std::nullopt;
        const Event event = taken_.front();
        taken_.pop_front();
        return event;
    }

private:
    struct Worker
    {
        std::unique_ptr<PointerInput> input;
        std::map<int, int> ids; // the caller's number → the input's
        std::map<int, int> outer; // the input's number → the caller's
        std::vector<Event> out; // read, not yet handed over
        bool quit = false;
    };
    using Command = std::function<void(Worker &)>;

    void post(Command command)
    {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        signal(wake_);
    }

    void run(const std::function<std::unique_ptr<PointerInput>()> &make)
    {
        // Named, so that whether the devices are read shows from outside
        // (top -H, a debugger, /proc/PID/task/*/comm).
        pthread_setname_np(pthread_self(), threadName);
        Worker worker;
        worker.input = make();
        while (!worker.quit) {
            pollfd fds[2] = { { wake_, POLLIN, 0 }, { worker.input->fd(), POLLIN, 0 } };
            const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
            if (::poll(fds, count, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents & POLLIN) {
                clear(wake_);
                std::deque<Command> commands;
                {
                    std::lock_guard lock(mutex_);
                    commands.swap(commands_);
                }
                for (const Command &command : commands)
                    command(worker);
            }
            if (worker.quit)
                break;
            // After commands too: a configuration may have queued a release
            // (taps turned off mid-drag, send-events off) that makes no
            // descriptor readable.
            worker.input->dispatch();
            while (const auto event = worker.input->next()) {
                const auto it = worker.outer.find(event->device);
                if (it == worker.outer.end())
                    continue; // removed by the caller: its releases were reported then
                Event out = *event;
                out.device = it->second;
                if (event->kind == Event::Kind::Removed || event->kind == Event::Kind::Failed) {
                    worker.ids.erase(it->second);
                    worker.outer.erase(it);
                }
                worker.out.push_back(out);
            }
            if (!worker.out.empty()) {
                {
                    std::lock_guard lock(mutex_);
                    events_.insert(events_.end(), worker.out.begin(), worker.out.end());
                }
                worker.out.clear();
                signal(ready_);
            }
        }
        worker.input.reset();
    }

    const int ready_; // the thread has events for the caller
    const int wake_; // the caller has commands for the thread
    std::thread thread_;
    std::mutex mutex_;
    std::deque<Command> commands_;
    std::vector<Event> events_; // read by the thread, not yet taken
    std::deque<Event> taken_; // taken by dispatch(), handed out by next()
    int lastId_ = 0;
};

} // namespace

std::unique_ptr<PointerInput> PointerInput::onThread(std::function<std::unique_ptr<PointerInput>()> make)
{
    return std::make_unique<InputThread>(std::move(make));
}
