#pragma once

#include "platform/input/EvdevButtons.h"
#include "platform/input/EvdevCapabilities.h"
#include "platform/input/LeftHanded.h"
#include "pointer/PointerEvent.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class EvdevReader;
class QSocketNotifier;

// The desktop's mice and touchpads, read at their event nodes while they are
// wanted and followed as they come and go (inotify on the node folder). What a
// node is, is read from sysfs before opening it, so a keyboard is never
// opened, not even to look. Buttons of all devices are merged as the
// compositor merges them: a press is reported when the first device holds a
// button, a release when the last lets it go.
class PointerDevices
{
public:
    // How nodes are opened and read; the real ones are evdev's.
    struct NodeAccess
    {
        // An open, non-blocking descriptor whose events are stamped on
        // CLOCK_MONOTONIC, or −errno.
        std::function<int(const QString &path)> open;
        // The held mouse buttons now, none when the device cannot be read.
        std::function<std::optional<EvdevButtons::Held>(int fd)> held;
        // Whether open() would be allowed, without opening.
        std::function<bool(const QString &path)> readable;
        std::function<void(int fd)> close;
    };
    static NodeAccess evdev();

    struct Summary
    {
        int pointers = 0; // pointer nodes found
        int open = 0; // of them, open (or readable, for a probe)
        int denied = 0; // of them, refused for want of permission
        bool touchpad = false; // an open (readable) one is a touchpad
        int typing = 0; // pointers on a node that also types: never opened
        bool away = false; // the session is not the seat's active one: none open
        bool operator==(const Summary &o) const
        {
            return pointers == o.pointers && open == o.open && denied == o.denied
                && touchpad == o.touchpad && typing == o.typing && away == o.away;
        }
        bool operator!=(const Summary &o) const { return !(*this == o); }
    };

    // `nodes`: where the event nodes are (/dev/input); `classes`: their sysfs
    // entries (/sys/class/input).
    PointerDevices(QString nodes = QStringLiteral("/dev/input"),
        QString classes = QStringLiteral("/sys/class/input"), NodeAccess access = evdev());
    ~PointerDevices();
    PointerDevices(const PointerDevices &) = delete;
    PointerDevices &operator=(const PointerDevices &) = delete;

    // Presses and releases in the helper's numbering; t in milliseconds of
    // the event times (CLOCK_MONOTONIC).
    std::function<void(PointerEvent::Kind kind, qint64 button, double t)> onButton;
    // A device had input to read or went away: what held() reads may have
    // changed, reported or not (a lost stretch of events is not).
    std::function<void()> onActivity;
    // The summary changed while running (a device came, went or was refused).
    std::function<void()> onChanged;
    // Whether a device's first two buttons are swapped; asked at each open.
    std::function<bool(const PointerIdentity &)> leftHanded;

    // What start() would find, from sysfs and the nodes' permissions alone.
    Summary probe() const;

    void start();
    void stop(); // closes everything
    bool isRunning() const { return running_; }

    // Whether this login session is the seat's active one. When another
    // session is in front its user's presses reach these nodes too: nothing
    // is open until this one is active again.
    void setSessionActive(bool active);
    Summary summary() const { return summary_; }

    // The buttons held on all open devices now, read from the devices.
    quint32 held();

private:
    struct Device;
    struct Node
    {
        QString path;
        PointerKind kind;
        PointerIdentity identity;
    };

    std::optional<Node> pointerNode(const QString &name) const;
    void scan();
    void consider(const QString &name);
    void closeDevice(const QString &name);
    void closeAll();
    void readDevice(Device &device);
    void deviceButton(Device &device, int code, bool pressed, double t);
    void watchEvents();
    void sweep();
    void update();

    QString nodes_;
    QString classes_;
    NodeAccess access_;
    bool running_ = false;
    bool sessionActive_ = true;
    std::map<QString, std::unique_ptr<Device>> devices_;
    std::set<QString> denied_; // pointer nodes refused for want of permission
    std::set<QString> failed_; // pointer nodes that failed to open otherwise
    std::set<QString> typing_; // pointer nodes that also type
    std::vector<std::unique_ptr<Device>> closed_; // freed outside their own notifier
    int watch_ = -1; // inotify
    std::unique_ptr<QSocketNotifier> watchNotifier_;
    Summary summary_;
};
