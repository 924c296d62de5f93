#include "platform/input/PointerDevices.h"

#include "platform/linux/Uptime.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

PointerDevices::PointerDevices(QString nodes, QString classes, NodeAccess access, MakeInput makeInput)
    : nodes_(std::move(nodes))
    , classes_(std::move(classes))
    , access_(std::move(access))
    , makeInput_(std::move(makeInput))
{ }

PointerDevices::~PointerDevices()
{
    onChanged = nullptr;
    onButton = nullptr;
    stop();
    if (settings_)
        settings_->onChanged = nullptr;
}

// A handler may stop the devices, and start them again: the input it reads
// stays until it returns.
template <typename Handler> void PointerDevices::handle(Handler handler)
{
    ++handling_;
    handler();
    if (--handling_ == 0)
        sweep();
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
    node.identity.node = name;
    node.identity.name = QString::fromUtf8(readSmall(device + QStringLiteral("/name")));
    if (node.identity.name.isEmpty())
        node.identity.name = name; // still told apart in the status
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
    probed.defaults = !followsDesktop();
    const QStringList names = QDir(nodes_).entryList(QDir::System | QDir::Files);
    for (const QString &name : names) {
        const auto node = pointerNode(name);
        if (!node)
            continue;
        if (node->kind == PointerKind::Typing) {
            ++probed.typing;
            probed.unread.push_back({ node->identity.name, UnreadPointer::Reason::Types });
            continue;
        }
        ++probed.pointers;
        if (access_.readable(node->path)) {
            ++probed.open;
            probed.touchpad = probed.touchpad || node->kind == PointerKind::Touchpad;
        } else {
            ++probed.denied;
            probed.unread.push_back({ node->identity.name, UnreadPointer::Reason::NoPermission });
        }
    }
    return probed;
}

void PointerDevices::setSettings(std::shared_ptr<InputSettings> settings)
{
    if (settings_)
        settings_->onChanged = nullptr;
    settings_ = std::move(settings);
    if (settings_)
        settings_->onChanged = [this] { configureAll(); };
    configureAll();
    update();
}

bool PointerDevices::followsDesktop() const
{
    return settings_ && settings_->followsDesktop();
}

void PointerDevices::configureAll()
{
    if (!input_)
        return;
    for (const auto &[name, device] : devices_)
        input_->configure(device.id, settings_ ? settings_->of(device.identity) : DeviceSettings());
}

void PointerDevices::start()
{
    if (running_)
        return;
    running_ = true;
    input_ = makeInput_(access_);
    if (input_->fd() >= 0) {
        inputNotifier_ = std::make_unique<QSocketNotifier>(input_->fd(), QSocketNotifier::Read);
        QObject::connect(inputNotifier_.get(), &QSocketNotifier::activated,
            [this] { handle([this] { readInput(); }); });
    }
    watchEvents();
    scan();
}

void PointerDevices::stop()
{
    if (!running_)
        return;
    running_ = false;
    ++epoch_;
    // This may run inside one of the notifiers: they are freed later.
    if (watchNotifier_) {
        watchNotifier_->setEnabled(false);
        closedNotifiers_.push_back(std::move(watchNotifier_));
    }
    if (watch_ >= 0)
        ::close(watch_);
    watch_ = -1;
    closeAll(false);
    if (inputNotifier_) {
        inputNotifier_->setEnabled(false);
        closedNotifiers_.push_back(std::move(inputNotifier_));
    }
    closedInputs_.push_back(std::move(input_));
    summary_ = {};
    if (handling_ == 0)
        sweep();
}

void PointerDevices::closeAll(bool release)
{
    while (!devices_.empty() && input_)
        closeDevice(devices_.begin()->first, release);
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
        closeAll(true);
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
    QObject::connect(watchNotifier_.get(), &QSocketNotifier::activated,
        [this] { handle([this] { readWatch(); }); });
}

void PointerDevices::readWatch()
{
    const int epoch = epoch_;
    alignas(inotify_event) char buffer[4096];
    while (epoch == epoch_) {
        const ssize_t got = read(watch_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got && epoch == epoch_;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->len == 0)
                continue;
            const QString name = QFile::decodeName(event->name);
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                denied_.erase(name);
                failed_.erase(name);
                typing_.erase(name);
                forget(name);
                closeDevice(name);
            } else {
                consider(name);
            }
        }
    }
    if (epoch == epoch_)
        update();
}

void PointerDevices::scan()
{
    const QStringList names = QDir(nodes_).entryList(QDir::System | QDir::Files);
    const int epoch = epoch_;
    for (const QString &name : names) {
        consider(name);
        if (epoch != epoch_)
            return;
    }
    update();
}

void PointerDevices::consider(const QString &name)
{
    if (!running_ || !sessionActive_)
        return;
    const QString path = nodes_ + u'/' + name;
    if (devices_.count(name)) {
        // Access taken away (logind does so on a switch to another session)
        // leaves an open descriptor reading: it is closed here.
        if (!access_.readable(path)) {
            denied_[name] = devices_[name].identity.name;
            closeDevice(name);
        }
        return;
    }
    const auto node = pointerNode(name);
    if (!node)
        return;
    if (node->kind == PointerKind::Typing) {
        typing_[name] = node->identity.name;
        return;
    }
    denied_.erase(name);
    failed_.erase(name);
    const int id = input_->add(node->path);
    if (id < 0) {
        // Refused: udev may still be granting access (ATTRIB brings it back).
        (id == -EACCES || id == -EPERM ? denied_ : failed_)[name] = node->identity.name;
        return;
    }
    Device device;
    device.id = id;
    device.identity = node->identity;
    device.opened = !input_->opensLater();
    devices_[name] = device;
    input_->configure(id, settings_ ? settings_->of(device.identity) : DeviceSettings());
}

void PointerDevices::readInput()
{
    PointerInput *input = input_.get();
    if (!input)
        return;
    const int epoch = epoch_;
    if (onActivity)
        onActivity();
    if (epoch != epoch_)
        return;
    input->dispatch();
    bool changed = false; // the summary changes
    while (epoch == epoch_) {
        const auto event = input->next();
        if (!event)
            break;
        const auto it = std::find_if(devices_.begin(), devices_.end(),
            [&](const auto &entry) { return entry.second.id == event->device; });
        if (it == devices_.end())
            continue; // closed already: its releases were reported then
        if (event->kind == PointerInput::Event::Kind::Failed) {
            // Taken, then refused once udev had finished with it.
            const QString node = it->first;
            const QString name = it->second.identity.name;
            devices_.erase(it);
            (event->code == EACCES || event->code == EPERM ? denied_ : failed_)[node] = name;
            changed = true;
        } else if (event->kind == PointerInput::Event::Kind::Opened) {
            if (!it->second.opened) {
                it->second.opened = true;
                changed = true;
            }
        } else if (event->kind == PointerInput::Event::Kind::Removed) {
            // Unplugged: libinput released what it held; anything left is
            // released here.
            failed_[it->first] = it->second.identity.name;
            forget(it->first);
            closeDevice(it->first);
            changed = true;
        } else {
            deviceButton(it->second, event->code, event->pressed, event->t);
        }
    }
    if (changed && epoch == epoch_)
        update();
}

void PointerDevices::deviceButton(Device &device, int code, bool pressed, double t)
{
    const auto button = EvdevButtons::number(code);
    if (!button || !running_)
        return;
    const std::size_t bit = std::size_t(*button);
    if (device.held.test(bit) == pressed)
        return;
    device.held.set(bit, pressed);
    for (const auto &[name, other] : devices_) {
        if (&other != &device && other.held.test(bit))
            return; // another device holds it: the seat's button did not change
    }
    if (onButton)
        onButton(pressed ? PointerEvent::Kind::Down : PointerEvent::Kind::Up, *button, t);
}

// The device at `name` is unplugged: the desktop's settings learnt for it
// are not another device's that comes at the same node.
void PointerDevices::forget(const QString &name)
{
    const auto it = devices_.find(name);
    if (it != devices_.end() && settings_)
        settings_->forget(it->second.identity);
}

// A device closed with a button held would leave the press open for good:
// its release is reported now, unless another device still holds it.
void PointerDevices::closeDevice(const QString &name, bool release)
{
    const auto it = devices_.find(name);
    if (it == devices_.end())
        return;
    const Device device = it->second;
    devices_.erase(it);
    if (input_)
        input_->remove(device.id);
    if (!release || device.held.none())
        return;
    const double now = Uptime::seconds() * 1000;
    const int epoch = epoch_;
    for (int i = 0; i < EvdevButtons::count && epoch == epoch_; ++i) {
        if (!device.held.test(std::size_t(i)))
            continue;
        const bool stillHeld = std::any_of(devices_.begin(), devices_.end(),
            [&](const auto &entry) { return entry.second.held.test(std::size_t(i)); });
        if (!stillHeld && onButton)
            onButton(PointerEvent::Kind::Up, i, now);
    }
}

void PointerDevices::sweep()
{
    closedNotifiers_.clear();
    closedInputs_.clear();
}

quint32 PointerDevices::held() const
{
    EvdevButtons::Held all;
    for (const auto &[name, device] : devices_)
        all |= device.held;
    return EvdevButtons::mask(all);
}

void PointerDevices::update()
{
    if (!running_)
        return;
    Summary now;
    // A device still being opened is a pointer, but not yet open: a click
    // on it now would not be seen.
    now.open = int(std::count_if(devices_.begin(), devices_.end(),
        [](const auto &entry) { return entry.second.opened; }));
    for (const auto &[name, device] : devices_)
        now.touchpad = now.touchpad || device.identity.touchpad;
    now.denied = int(denied_.size());
    now.opening = int(devices_.size()) - now.open;
    now.pointers = int(devices_.size()) + now.denied + int(failed_.size());
    now.typing = int(typing_.size());
    now.away = !sessionActive_;
    now.defaults = !followsDesktop();
    // In node order, as probe() lists them.
    std::map<QString, UnreadPointer> unread;
    for (const auto &[node, name] : typing_)
        unread[node] = { name, UnreadPointer::Reason::Types };
    for (const auto &[node, name] : failed_)
        unread[node] = { name, UnreadPointer::Reason::OpenFailed };
    for (const auto &[node, name] : denied_)
        unread[node] = { name, UnreadPointer::Reason::NoPermission };
    for (const auto &[node, pointer] : unread)
        now.unread.push_back(pointer);
    if (now == summary_)
        return;
    summary_ = now;
    if (onChanged)
        onChanged();
}
