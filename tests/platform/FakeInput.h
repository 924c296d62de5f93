#pragma once

#include "platform/input/PointerDevices.h"
#include "platform/linux/Uptime.h"

#include <QFileInfo>

#include <linux/input.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <deque>
#include <map>

// libinput's place in the tests. Each device is a descriptor the node access
// opened (a pipe the test writes recorded evdev input into); a mouse
// button's key event is taken as libinput's button event. As libinput does,
// one epoll descriptor carries all devices, and a device the caller removes
// first releases what it held, stamped now. The end of the pipe is an
// unplug, and as libinput's path backend does on ENODEV it posts nothing:
// the device is no longer read and its descriptor stays open until removed.
class FakeInput final : public PointerInput
{
public:
    FakeInput(PointerDevices::NodeAccess access, std::map<QString, DeviceSettings> *configured)
        : access_(std::move(access))
        , configured_(configured)
        , epoll_(epoll_create1(EPOLL_CLOEXEC))
    { }
    ~FakeInput() override
    {
        for (const auto &[id, device] : devices_)
            if (device.fd >= 0)
                access_.close(device.fd);
        close(epoll_);
    }

    int fd() const override { return epoll_; }

    int add(const QString &path) override
    {
        const int fd = access_.open(path);
        if (fd < 0)
            return fd;
        const int id = ++lastId_;
        epoll_event watch{};
        watch.events = EPOLLIN;
        watch.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch);
        devices_[id] = { fd, QFileInfo(path).fileName(), {} };
        queue_.push_back({ Event::Kind::Opened, id });
        return id;
    }

    void remove(int id) override
    {
        const auto it = devices_.find(id);
        if (it == devices_.end())
            return;
        end(id, it->second);
        devices_.erase(it);
    }

    // As libinput does, turning a device's events off releases what it
    // holds: queued, with no descriptor made readable.
    void configure(int id, const DeviceSettings &settings) override
    {
        if (!devices_.count(id))
            return;
        if (configured_)
            (*configured_)[devices_[id].name] = settings;
        if (settings.sendEvents == DeviceSettings::SendEvents::Disabled)
            release(id, devices_[id]);
    }

    void dispatch() override
    {
        for (auto &[id, device] : devices_) {
            if (device.fd < 0 || device.gone)
                continue;
            input_event events[64];
            for (;;) {
                const ssize_t got = read(device.fd, events, sizeof events);
                if (got == 0) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, device.fd, nullptr);
                    device.gone = true;
                    break;
                }
                if (got < 0)
                    break;
                for (std::size_t i = 0; i < std::size_t(got) / sizeof(input_event); ++i)
                    take(id, device, events[i]);
            }
        }
    }

    std::optional<Event> next() override
    {
        if (queue_.empty())
            return std::nullopt;
        const Event event = queue_.front();
        queue_.pop_front();
        return event;
    }

private:
    struct Device
    {
        int fd;
        QString name;
        std::map<int, bool> held;
        bool gone = false; // read to its end
    };

    void take(int id, Device &device, const input_event &e)
    {
        if (e.type != EV_KEY || e.code < BTN_LEFT || e.code > BTN_TASK)
            return;
        // As libinput does, a release of a button it never saw pressed (held
        // since before the device was opened) is no event, nor is a press
        // of one held.
        if ((e.value != 0) == device.held[e.code])
            return;
        const double t = double(e.input_event_sec) * 1000 + double(e.input_event_usec) / 1000;
        device.held[e.code] = e.value != 0;
        queue_.push_back({ Event::Kind::Button, id, e.code, e.value != 0, t });
    }

    void release(int id, Device &device)
    {
        for (const auto &[code, down] : device.held) {
            if (down)
                queue_.push_back({ Event::Kind::Button, id, code, false, Uptime::seconds() * 1000 });
        }
        device.held.clear();
    }

    void end(int id, Device &device)
    {
        release(id, device);
        if (device.fd < 0)
            return;
        if (!device.gone)
            epoll_ctl(epoll_, EPOLL_CTL_DEL, device.fd, nullptr);
        access_.close(device.fd);
        device.fd = -1;
    }

    PointerDevices::NodeAccess access_;
    std::map<QString, DeviceSettings> *configured_;
    int epoll_;
    std::map<int, Device> devices_;
    std::deque<Event> queue_;
    int lastId_ = 0;
};
