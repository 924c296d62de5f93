#include "platform/input/PointerDevices.h"

#include "platform/input/EvdevReader.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

struct PointerDevices::Device
{
    QString name;
    int fd = -1;
    bool leftHanded = false;
    bool touchpad = false;
    std::unique_ptr<EvdevReader> reader;
    std::unique_ptr<QSocketNotifier> notifier;
};

namespace {

bool isEventNode(const QString &name)
{
    if (!name.startsWith(QLatin1String("event")) || name.size() == 5)
        return false;
    for (int i = 5; i < name.size(); ++i) {
        if (!name[i].isDigit())
            return false;
    }
    return true;
}

QByteArray readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096).trimmed();
}

std::optional<EvdevCapabilities> capabilitiesAt(const QString &device)
{
    const QString dir = device + QStringLiteral("/capabilities/");
    const auto events = EvdevBits::parse<EV_CNT>(readSmall(dir + QStringLiteral("ev")));
    const auto keys = EvdevBits::parse<KEY_CNT>(readSmall(dir + QStringLiteral("key")));
    const auto rel = EvdevBits::parse<REL_CNT>(readSmall(dir + QStringLiteral("rel")));
    const auto abs = EvdevBits::parse<ABS_CNT>(readSmall(dir + QStringLiteral("abs")));
    const auto props
        = EvdevBits::parse<INPUT_PROP_CNT>(readSmall(device + QStringLiteral("/properties")));
    if (!events || !keys || !rel || !abs || !props)
        return std::nullopt;
    return EvdevCapabilities{ *events, *keys, *rel, *abs, *props };
}

} // namespace

PointerDevices::PointerDevices(QString nodes, QString classes, NodeAccess access)
    : nodes_(std::move(nodes))
    , classes_(std::move(classes))
    , access_(std::move(access))
{ }

PointerDevices::~PointerDevices()
{
    onChanged = nullptr;
    stop();
}

std::optional<PointerDevices::Node> PointerDevices::pointerNode(const QString &name) const
{
    if (!isEventNode(name))
        return std::nullopt;
    const QString device = classes_ + u'/' + name + QStringLiteral("/device");
    const auto caps = capabilitiesAt(device);
    if (!caps)
        return std::nullopt;
    const PointerKind kind = pointerKind(*caps);
    if (kind == PointerKind::None)
        return std::nullopt;
    Node node{ nodes_ + u'/' + name, kind, {} };
    node.identity.touchpad = kind == PointerKind::Touchpad;
    node.identity.name = QString::fromUtf8(readSmall(device + QStringLiteral("/name")));
    node.identity.vendor
        = quint16(readSmall(device + QStringLiteral("/id/vendor")).toUInt(nullptr, 16));
    node.identity.product
        = quint16(readSmall(device + QStringLiteral("/id/product")).toUInt(nullptr, 16));
    return node;
}

PointerDevices::Summary PointerDevices::probe() const
{
    Summary probed;
    probed.away = !sessionActive_;
    const QStringList names = QDir(nodes_).entryList(QDir::System | QDir::Files);
    for (const QString &name : names) {
        const auto node = pointerNode(name);
        if (!node)
            continue;
        if (node->kind == PointerKind::Typing) {
            ++probed.typing;
            continue;
        }
        ++probed.pointers;
        if (access_.readable(node->path)) {
            ++probed.open;
            probed.touchpad = probed.touchpad || node->kind == PointerKind::Touchpad;
        } else {
            ++probed.denied;
        }
    }
    return probed;
}

void PointerDevices::start()
{
    if (running_)
        return;
    running_ = true;
    watchEvents();
    scan();
}

void PointerDevices::stop()
{
    if (!running_)
        return;
    running_ = false;
    watchNotifier_.reset();
    if (watch_ >= 0)
        ::close(watch_);
    watch_ = -1;
    closeAll();
    summary_ = {};
}

void PointerDevices::closeAll()
{
    while (!devices_.empty())
        closeDevice(devices_.begin()->first);
    denied_.clear();
    failed_.clear();
    typing_.clear();
}

void PointerDevices::setSessionActive(bool active)
{
    if (sessionActive_ == active)
        return;
    sessionActive_ = active;
    if (!running_)
        return;
    if (active)
        scan();
    else
        closeAll();
    update();
}

void PointerDevices::watchEvents()
{
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0)
        return;
    // ATTRIB too: a new node appears as root's before udev grants access.
    if (inotify_add_watch(watch_, QFile::encodeName(nodes_).constData(),
            IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR)
        < 0) {
        ::close(watch_);
        watch_ = -1;
        return;
    }
    watchNotifier_ = std::make_unique<QSocketNotifier>(watch_, QSocketNotifier::Read);
    QObject::connect(watchNotifier_.get(), &QSocketNotifier::activated, [this] {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(watch_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->len == 0)
                    continue;
                const QString name = QFile::decodeName(event->name);
                if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    closeDevice(name);
                    denied_.erase(name);
                    failed_.erase(name);
                    typing_.erase(name);
                } else {
                    consider(name);
                }
            }
        }
        sweep();
        update();
    });
}

void PointerDevices::scan()
{
    const QStringList names = QDir(nodes_).entryList(QDir::System | QDir::Files);
    for (const QString &name : names)
        consider(name);
    update();
}

void PointerDevices::consider(const QString &name)
{
    if (!running_ || !sessionActive_)
        return;
    if (devices_.count(name)) {
        // Access taken away (logind does so on a switch to another session)
        // leaves an open descriptor reading: it is closed here.
        if (!access_.readable(nodes_ + u'/' + name)) {
            closeDevice(name);
            denied_.insert(name);
        }
        return;
    }
    const auto node = pointerNode(name);
    if (!node)
        return;
    if (node->kind == PointerKind::Typing) {
        typing_.insert(name);
        return;
    }
    const int fd = access_.open(node->path);
    denied_.erase(name);
    failed_.erase(name);
    if (fd < 0) {
        // Refused: udev may still be granting access (ATTRIB brings it back).
        (fd == -EACCES || fd == -EPERM ? denied_ : failed_).insert(name);
        return;
    }
    auto device = std::make_unique<Device>();
    device->name = name;
    device->fd = fd;
    device->touchpad = node->kind == PointerKind::Touchpad;
    device->leftHanded = leftHanded && leftHanded(node->identity);
    device->reader = std::make_unique<EvdevReader>(
        fd, [this, fd] { return access_.held(fd); });
    Device *raw = device.get();
    device->reader->onButton
        = [this, raw](int code, bool pressed, double t) { deviceButton(*raw, code, pressed, t); };
    device->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(device->notifier.get(), &QSocketNotifier::activated,
        [this, raw] { readDevice(*raw); });
    devices_[name] = std::move(device);
}

void PointerDevices::readDevice(Device &device)
{
    if (onActivity)
        onActivity();
    if (device.reader->readAvailable())
        return;
    // Unplugged: closed without a word; the poll sees its buttons go.
    closeDevice(device.name);
    update();
}

void PointerDevices::deviceButton(Device &device, int code, bool pressed, double t)
{
    if (!running_)
        return;
    const auto button = EvdevButtons::number(code, device.leftHanded);
    if (!button)
        return;
    for (const auto &[name, other] : devices_) {
        if (other.get() == &device)
            continue;
        if (EvdevButtons::mask(other->reader->held(), other->leftHanded) & (1u << *button))
            return; // another device holds it: the seat's button did not change
    }
    if (onButton)
        onButton(pressed ? PointerEvent::Kind::Down : PointerEvent::Kind::Up, *button, t);
}

void PointerDevices::closeDevice(const QString &name)
{
    const auto it = devices_.find(name);
    if (it == devices_.end())
        return;
    Device &device = *it->second;
    device.notifier->setEnabled(false);
    device.reader->detach();
    access_.close(device.fd);
    device.fd = -1;
    // This may run inside the device's own notifier: it is freed later.
    closed_.push_back(std::move(it->second));
    devices_.erase(it);
}

void PointerDevices::sweep()
{
    closed_.clear();
}

quint32 PointerDevices::held()
{
    sweep();
    quint32 mask = 0;
    for (const auto &[name, device] : devices_) {
        const auto now = access_.held(device->fd);
        mask |= EvdevButtons::mask(now ? *now : device->reader->held(), device->leftHanded);
    }
    return mask;
}

void PointerDevices::update()
{
    if (!running_)
        return;
    Summary now;
    now.open = int(devices_.size());
    for (const auto &[name, device] : devices_)
        now.touchpad = now.touchpad || device->touchpad;
    now.denied = int(denied_.size());
    now.pointers = now.open + now.denied + int(failed_.size());
    now.typing = int(typing_.size());
    now.away = !sessionActive_;
    if (now == summary_)
        return;
    summary_ = now;
    if (onChanged)
        onChanged();
}
