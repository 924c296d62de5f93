// An unplugged node's descriptor hangs up (POLLHUP|POLLERR: evdev says so
// for a device that is gone or revoked). libinput's path backend reads
// ENODEV there, stops reading the node and posts nothing, so without this a
// button held at the unplug stays held for ever where inotify cannot tell.
#include "platform/input/PointerInput.h"

#include <poll.h>

#include <map>
#include <memory>
#include <vector>

namespace {

class HangupWatch final : public PointerInput
{
public:
    HangupWatch(Open open, Close close, const Make &make)
        : open_(std::make_shared<Opened>())
    {
        // libinput opens a node again when it resumes one (send-events back
        // on) and closes it on suspend: the descriptor is followed by path.
        auto opened = open_;
        inner_ = make(
            [opened, open = std::move(open)](const QString &path) {
                const int fd = open(path);
                if (fd >= 0)
                    opened->fds[path] = fd;
                return fd;
            },
            [opened, close = std::move(close)](int fd) {
                for (auto it = opened->fds.begin(); it != opened->fds.end();)
                    it = it->second == fd ? opened->fds.erase(it) : std::next(it);
                close(fd);
            });
    }

    int fd() const override { return inner_->fd(); }

    int add(const QString &path) override
    {
        const int id = inner_->add(path);
        if (id > 0)
            paths_[id] = path;
        return id;
    }

    void remove(int device) override
    {
        paths_.erase(device);
        inner_->remove(device);
    }

    void configure(int device, const DeviceSettings &settings) override
    {
        inner_->configure(device, settings);
    }

    void dispatch() override
    {
        inner_->dispatch();
        std::vector<pollfd> watched;
        std::vector<int> devices;
        for (const auto &[id, path] : paths_) {
            const auto fd = open_->fds.find(path);
            if (fd == open_->fds.end())
                continue; // suspended by libinput: nothing to read
            watched.push_back({ fd->second, 0, 0 });
            devices.push_back(id);
        }
        if (watched.empty() || ::poll(watched.data(), nfds_t(watched.size()), 0) <= 0)
            return;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (!(watched[i].revents & (POLLHUP | POLLERR | POLLNVAL)))
                continue;
            // Removing it makes libinput release what the device held (after
            // whatever it read before the end); Removed follows those.
            remove(devices[i]);
            removed_.push_back(devices[i]);
        }
    }

    std::optional<Event> next() override
    {
        if (auto event = inner_->next())
            return event;
        if (removed_.empty())
            return std::nullopt;
        const int device = removed_.front();
        removed_.erase(removed_.begin());
        return Event{ Event::Kind::Removed, device };
    }

private:
    struct Opened
    {
        std::map<QString, int> fds; // node path → descriptor open now
    };

    std::shared_ptr<Opened> open_;
    std::unique_ptr<PointerInput> inner_;
    std::map<int, QString> paths_; // device → node path
    std::vector<int> removed_;
};

} // namespace

std::unique_ptr<PointerInput> PointerInput::watchingHangups(Open open, Close close, const Make &make)
{
    return std::make_unique<HangupWatch>(std::move(open), std::move(close), make);
}
