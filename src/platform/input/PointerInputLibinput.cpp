// libinput's path backend: the thin part that only a kernel with input
// devices (and udev having tagged them) can exercise.
#include "platform/input/PointerInput.h"

#include <QFile>

#include <libinput.h>

#include <cerrno>
#include <map>

namespace {

class Libinput final : public PointerInput
{
public:
    Libinput(Open open, Close close)
        : open_(std::move(open))
        , close_(std::move(close))
    {
        context_ = libinput_path_create_context(&interface, this);
    }

    ~Libinput() override
    {
        if (!context_)
            return;
        for (const auto &[id, device] : devices_) {
            libinput_path_remove_device(device);
            libinput_device_unref(device);
        }
        libinput_unref(context_);
    }

    int fd() const override { return context_ ? libinput_get_fd(context_) : -1; }

    int add(const QString &path) override
    {
        if (!context_)
            return -ENODEV;
        lastError_ = ENODEV;
        libinput_device *device
            = libinput_path_add_device(context_, QFile::encodeName(path).constData());
        if (!device)
            return -lastError_;
        const int id = ++lastId_;
        devices_[id] = libinput_device_ref(device);
        libinput_device_set_user_data(device, reinterpret_cast<void *>(intptr_t(id)));
        return id;
    }

    void remove(int id) override
    {
        const auto it = devices_.find(id);
        if (it == devices_.end())
            return;
        // A device libinput removed itself (unplugged) is only forgotten.
        libinput_path_remove_device(it->second);
        libinput_device_unref(it->second);
        devices_.erase(it);
    }

    void configure(int id, const DeviceSettings &settings) override
    {
        const auto it = devices_.find(id);
        if (it != devices_.end())
            apply(it->second, settings);
    }

    void dispatch() override
    {
        if (context_)
            libinput_dispatch(context_);
    }

    std::optional<Event> next() override
    {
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
            } else if (kind == LIBINPUT_EVENT_DEVICE_REMOVED && id > 0) {
                out = Event{ Event::Kind::Removed, id };
            }
            libinput_event_destroy(event);
            if (out)
                return out;
        }
        return std::nullopt;
    }

private:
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
    std::map<int, libinput_device *> devices_;
    int lastId_ = 0;
    int lastError_ = 0;
};

} // namespace

std::unique_ptr<PointerInput> PointerInput::libinput(Open open, Close close)
{
    return std::make_unique<Libinput>(std::move(open), std::move(close));
}
