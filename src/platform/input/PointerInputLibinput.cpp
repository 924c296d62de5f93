// libinput's path backend: the thin part that only a kernel with input
// devices (and udev having tagged them) can exercise.
#include "platform/input/PointerInput.h"

#include <QFile>

#include <libinput.h>
#include <libudev.h>

#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <map>

namespace {

// How often a node udev has not finished with is looked at again, and for
// how long.
constexpr long pendingCheckNs = 50'000'000;
constexpr double pendingForMs = 5000;

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

class Libinput final : public PointerInput
{
public:
    Libinput(Open open, Close close)
        : open_(std::move(open))
        , close_(std::move(close))
    {
        context_ = libinput_path_create_context(&interface, this);
        udev_ = udev_new();
        // One descriptor for the context and the timer that looks at nodes
        // udev has not finished with.
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (context_ && epoll_ >= 0 && timer_ >= 0) {
            epoll_event watch{};
            watch.events = EPOLLIN;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, libinput_get_fd(context_), &watch);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &watch);
        }
    }

    ~Libinput() override
    {
        if (timer_ >= 0)
            ::close(timer_);
        if (epoll_ >= 0)
            ::close(epoll_);
        if (udev_)
            udev_unref(udev_);
        if (!context_)
            return;
        for (const auto &[id, device] : devices_) {
            libinput_path_remove_device(device);
            libinput_device_unref(device);
        }
        libinput_unref(context_);
    }

    int fd() const override { return context_ && timer_ >= 0 ? epoll_ : -1; }

    // libinput_path_add_device() waits up to 2 s, in 10 ms sleeps, for udev
    // to finish with a node it has not set up yet: such a node is kept
    // pending and added once udev has its record, so nothing waits here.
    int add(const QString &path) override
    {
        if (!context_)
            return -ENODEV;
        const int id = ++lastId_;
        if (udevDone(path)) {
            const int error = open(id, path);
            return error ? -error : id;
        }
        pending_[id] = { path, monotonicMs() + pendingForMs, {} };
        armTimer();
        return id;
    }

    void remove(int id) override
    {
        pending_.erase(id);
        const auto it = devices_.find(id);
        if (it == devices_.end())
            return;
        libinput_path_remove_device(it->second);
        libinput_device_unref(it->second);
        devices_.erase(it);
    }

    void configure(int id, const DeviceSettings &settings) override
    {
        const auto it = devices_.find(id);
        if (it != devices_.end())
            apply(it->second, settings);
        const auto pending = pending_.find(id);
        if (pending != pending_.end())
            pending->second.settings = settings;
    }

    void dispatch() override
    {
        if (!context_)
            return;
        quint64 expired = 0;
        if (timer_ >= 0 && ::read(timer_, &expired, sizeof expired) > 0)
            addPending();
        libinput_dispatch(context_);
    }

    std::optional<Event> next() override
    {
        if (!failed_.empty()) {
            const Event event = failed_.front();
            failed_.pop_front();
            return event;
        }
        while (context_) {
            libinput_event *event = libinput_get_event(context_);
            if (!event)
                return std::nullopt;
            const auto kind = libinput_event_get_type(event);
            const int id = int(intptr_t(libinput_device_get_user_data(libinput_event_get_device(event))));
            std::optional<Event> out;
            if (kind == LIBINPUT_EVENT_POINTER_BUTTON && id > 0) {
                libinput_event_pointer *pointer = libinput_event_get_pointer_event(event);
                out = Event{ Event::Kind::Button, id, int(libinput_event_pointer_get_button(pointer)),
                    libinput_event_pointer_get_button_state(pointer) == LIBINPUT_BUTTON_STATE_PRESSED,
                    double(libinput_event_pointer_get_time_usec(pointer)) / 1000.0 };
            }
            libinput_event_destroy(event);
            if (out)
                return out;
        }
        return std::nullopt;
    }

private:
    struct Pending
    {
        QString path;
        double until; // ms, monotonic
        std::optional<DeviceSettings> settings;
    };

    bool udevDone(const QString &path) const
    {
        struct stat node{};
        if (!udev_ || ::stat(QFile::encodeName(path).constData(), &node) != 0)
            return true; // libinput finds out what is wrong
        udev_device *device = udev_device_new_from_devnum(udev_, 'c', node.st_rdev);
        if (!device)
            return true;
        const bool done = udev_device_get_is_initialized(device) > 0;
        udev_device_unref(device);
        return done;
    }

    // 0, or the errno opening the node failed with.
    int open(int id, const QString &path)
    {
        lastError_ = ENODEV;
        libinput_device *device
            = libinput_path_add_device(context_, QFile::encodeName(path).constData());
        if (!device)
            return lastError_;
        devices_[id] = libinput_device_ref(device);
        libinput_device_set_user_data(device, reinterpret_cast<void *>(intptr_t(id)));
        failed_.push_back({ Event::Kind::Opened, id });
        return 0;
    }

    void addPending()
    {
        const double now = monotonicMs();
        for (auto it = pending_.begin(); it != pending_.end();) {
            const bool done = udevDone(it->second.path);
            if (!done && now < it->second.until) {
                ++it;
                continue;
            }
            const int error = done ? open(it->first, it->second.path) : ENODEV;
            if (error)
                failed_.push_back({ Event::Kind::Failed, it->first, error });
            else if (it->second.settings)
                apply(devices_[it->first], *it->second.settings);
            it = pending_.erase(it);
        }
        armTimer();
    }

    void armTimer()
    {
        itimerspec every{};
        if (!pending_.empty()) {
            every.it_value.tv_nsec = pendingCheckNs;
            every.it_interval.tv_nsec = pendingCheckNs;
        }
        timerfd_settime(timer_, 0, &every, nullptr);
    }

    static void apply(libinput_device *device, const DeviceSettings &s)
    {
        using S = DeviceSettings;
        const uint32_t modes = libinput_device_config_send_events_get_modes(device);
        auto mode = libinput_device_config_send_events_get_default_mode(device);
        if (s.sendEvents == S::SendEvents::Enabled)
            mode = LIBINPUT_CONFIG_SEND_EVENTS_ENABLED;
        else if (s.sendEvents == S::SendEvents::Disabled && (modes & LIBINPUT_CONFIG_SEND_EVENTS_DISABLED))
            mode = LIBINPUT_CONFIG_SEND_EVENTS_DISABLED;
        else if (s.sendEvents == S::SendEvents::DisabledOnExternalMouse
            && (modes & LIBINPUT_CONFIG_SEND_EVENTS_DISABLED_ON_EXTERNAL_MOUSE))
            mode = LIBINPUT_CONFIG_SEND_EVENTS_DISABLED_ON_EXTERNAL_MOUSE;
        libinput_device_config_send_events_set_mode(device, mode);

        if (libinput_device_config_tap_get_finger_count(device) > 0) {
            libinput_device_config_tap_set_enabled(device,
                s.tapping ? (*s.tapping ? LIBINPUT_CONFIG_TAP_ENABLED : LIBINPUT_CONFIG_TAP_DISABLED)
                          : libinput_device_config_tap_get_default_enabled(device));
            libinput_device_config_tap_set_button_map(device,
                s.tapMap ? (*s.tapMap == S::TapMap::LeftMiddleRight ? LIBINPUT_CONFIG_TAP_MAP_LMR
                                                                    : LIBINPUT_CONFIG_TAP_MAP_LRM)
                         : libinput_device_config_tap_get_default_button_map(device));
            libinput_device_config_tap_set_drag_enabled(device,
                s.tapAndDrag ? (*s.tapAndDrag ? LIBINPUT_CONFIG_DRAG_ENABLED : LIBINPUT_CONFIG_DRAG_DISABLED)
                             : libinput_device_config_tap_get_default_drag_enabled(device));
            libinput_device_config_tap_set_drag_lock_enabled(device,
                s.tapDragLock ? (*s.tapDragLock ? LIBINPUT_CONFIG_DRAG_LOCK_ENABLED
                                                : LIBINPUT_CONFIG_DRAG_LOCK_DISABLED)
                              : libinput_device_config_tap_get_default_drag_lock_enabled(device));
        }

        const uint32_t methods = libinput_device_config_click_get_methods(device);
        if (methods != LIBINPUT_CONFIG_CLICK_METHOD_NONE) {
            auto method = libinput_device_config_click_get_default_method(device);
            if (s.clickMethod == S::ClickMethod::None)
                method = LIBINPUT_CONFIG_CLICK_METHOD_NONE;
            else if (s.clickMethod == S::ClickMethod::Areas && (methods & LIBINPUT_CONFIG_CLICK_METHOD_BUTTON_AREAS))
                method = LIBINPUT_CONFIG_CLICK_METHOD_BUTTON_AREAS;
            else if (s.clickMethod == S::ClickMethod::Fingers && (methods & LIBINPUT_CONFIG_CLICK_METHOD_CLICKFINGER))
                method = LIBINPUT_CONFIG_CLICK_METHOD_CLICKFINGER;
            libinput_device_config_click_set_method(device, method);
        }

        // libinput swaps the buttons of a device once none of them is held.
        if (libinput_device_config_left_handed_is_available(device))
            libinput_device_config_left_handed_set(device,
                s.leftHanded ? int(*s.leftHanded) : libinput_device_config_left_handed_get_default(device));

        if (libinput_device_config_middle_emulation_is_available(device))
            libinput_device_config_middle_emulation_set_enabled(device,
                s.middleEmulation ? (*s.middleEmulation ? LIBINPUT_CONFIG_MIDDLE_EMULATION_ENABLED
                                                        : LIBINPUT_CONFIG_MIDDLE_EMULATION_DISABLED)
                                  : libinput_device_config_middle_emulation_get_default_enabled(device));
    }

    static int openRestricted(const char *path, int, void *self)
    {
        // Read-only whatever libinput asks: the helper never writes to a
        // device (no LEDs, no grabs).
        auto *input = static_cast<Libinput *>(self);
        const int fd = input->open_(QFile::decodeName(path));
        if (fd < 0)
            input->lastError_ = -fd;
        return fd;
    }

    static void closeRestricted(int fd, void *self)
    {
        static_cast<Libinput *>(self)->close_(fd);
    }

    static constexpr libinput_interface interface{ openRestricted, closeRestricted };

    Open open_;
    Close close_;
    struct ::libinput *context_ = nullptr;
    struct ::udev *udev_ = nullptr;
    int epoll_ = -1;
    int timer_ = -1;
    std::map<int, libinput_device *> devices_;
    std::map<int, Pending> pending_;
    std::deque<Event> failed_;
    int lastId_ = 0;
    int lastError_ = 0;
};

} // namespace

std::unique_ptr<PointerInput> PointerInput::libinput(Open open, Close close)
{
    return std::make_unique<Libinput>(std::move(open), std::move(close));
}
