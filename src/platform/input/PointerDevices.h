#pragma once

#include "platform/input/EvdevButtons.h"
#include "platform/input/EvdevCapabilities.h"
#include "platform/input/InputSettings.h"
#include "platform/input/PointerInput.h"
#include "pointer/PointerEvent.h"
#include "pointer/UnreadPointer.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;

// The desktop's mice and touchpads, read through libinput while they are
// wanted and followed as they come and go (inotify on the node folder). What
// a node is, is read from sysfs before opening it, so a keyboard is never
// opened, not even to look. Each device is configured as the desktop
// configures it (taps, click method, left-handed …). Buttons of all devices
// are merged as the compositor merges them: a press is reported when the
// first device holds a button, a release when the last lets it go.
class PointerDevices
{
public:
    // How nodes are opened; the real ones are evdev's.
    struct NodeAccess
    {
        // An open, read-only, non-blocking, close-on-exec descriptor, or
        // −errno. libinput opens the nodes through this.
        std::function<int(const QString &path)> open;
        // Whether open() would be allowed, without opening.
        std::function<bool(const QString &path)> readable;
        std::function<void(int fd)> close;
    };
    static NodeAccess evdev();
    // What reads the opened nodes; libinput's path backend by default.
    using MakeInput = std::function<std::unique_ptr<PointerInput>(const NodeAccess &)>;
    static std::unique_ptr<PointerInput> libinput(const NodeAccess &access);

    struct Summary
    {
        int pointers = 0; // pointer nodes found
        int open = 0; // of them, open (or readable, for a probe)
        int opening = 0; // of them, handed to the input, not yet open
        int denied = 0; // of them, refused for want of permission
        bool touchpad = false; // an open (readable) one is a touchpad
        int typing = 0; // pointers on a node that also types: never opened
        bool away = false; // the session is not the seat's active one: none open
        // The devices take libinput's defaults: the desktop's settings are
        // not known.
        bool defaults = true;
        // Each pointer found and not read (typing, refused, failed), by node.
        std::vector<UnreadPointer> unread;
        bool operator==(const Summary &o) const
        {
            return pointers == o.pointers && open == o.open && opening == o.opening && denied == o.denied
                && touchpad == o.touchpad && typing == o.typing && away == o.away
                && defaults == o.defaults && unread == o.unread;
        }
        bool operator!=(const Summary &o) const { return !(*this == o); }
    };

    // `nodes`: where the event nodes are (/dev/input); `classes`: their sysfs
    // entries (/sys/class/input).
    PointerDevices(QString nodes = QStringLiteral("/dev/input"),
        QString classes = QStringLiteral("/sys/class/input"), NodeAccess access = evdev(),
        MakeInput makeInput = libinput);
    ~PointerDevices();
    PointerDevices(const PointerDevices &) = delete;
    PointerDevices &operator=(const PointerDevices &) = delete;

    // Presses and releases in the helper's numbering; t in milliseconds on
    // CLOCK_MONOTONIC.
    std::function<void(PointerEvent::Kind kind, qint64 button, double t)> onButton;
    // The devices had input to read or went away: what held() says may have
    // changed.
    std::function<void()> onActivity;
    // The summary changed while running (a device came, went or was refused).
    std::function<void()> onChanged;

    // The desktop's configuration of the devices, applied at each open and
    // again whenever it changes; none: libinput's defaults.
    void setSettings(std::shared_ptr<InputSettings> settings);
    const std::shared_ptr<InputSettings> &settings() const { return settings_; }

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

    // The buttons held on all open devices now, as they were reported: a
    // tap has no key state at the device, only in what libinput made of it.
    quint32 held() const;

private:
    struct Device
    {
        int id = 0; // the input's number for it
        PointerIdentity identity;
        EvdevButtons::Held held; // as reported by the input
        bool opened = true; // the input reads it (an input on a thread says so later)
    };
    struct Node
    {
        QString path;
        PointerKind kind;
        PointerIdentity identity;
    };

    std::optional<Node> pointerNode(const QString &name) const;
    void scan();
    void consider(const QString &name);
    void closeDevice(const QString &name, bool release = true);
    void forget(const QString &name);
    void closeAll(bool release);
    void readInput();
    void deviceButton(Device &device, int code, bool pressed, double t);
    void configureAll();
    void watchEvents();
    void readWatch();
    void sweep();
    // Runs one notifier's handler, and frees what it closed once it is done.
    template <typename Handler> void handle(Handler handler);
    void update();
    bool followsDesktop() const;

    QString nodes_;
    QString classes_;
    NodeAccess access_;
    MakeInput makeInput_;
    bool running_ = false;
    bool sessionActive_ = true;
    std::shared_ptr<InputSettings> settings_;
    std::unique_ptr<PointerInput> input_;
    std::unique_ptr<QSocketNotifier> inputNotifier_;
    std::map<QString, Device> devices_;
    // Pointer nodes not read, with the devices' names: refused for want of
    // permission, failed to open otherwise, also typing.
    std::map<QString, QString> denied_;
    std::map<QString, QString> failed_;
    std::map<QString, QString> typing_;
    // Inputs closed inside one of the notifiers' handlers: freed as the
    // handler returns, never left for a later one (each holds a thread and
    // its descriptors).
    std::vector<std::unique_ptr<PointerInput>> closedInputs_;
    std::vector<std::unique_ptr<QSocketNotifier>> closedNotifiers_;
    int handling_ = 0; // depth of notifier handlers running now
    int epoch_ = 0; // counts stops: a loop started before one ends
    int watch_ = -1; // inotify
    std::unique_ptr<QSocketNotifier> watchNotifier_;
    Summary summary_;
};
