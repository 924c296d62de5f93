#include "platform/input/InputSettings.h"
#include "platform/input/KdeSettingsMapping.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>

#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace {

const int kwinTimeoutMs = 300;

// KWin exports each of its devices on the session bus, but says nothing when
// a setting changes; it writes every change to kcminputrc at once, so a
// change of that file is the signal to ask again.
class Kde final : public InputSettings
{
public:
    explicit Kde(QDBusConnection bus)
        : bus_(std::move(bus))
    {
        // KConfig replaces the file: the folders are watched, and the files
        // in them.
        folders_ = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
        for (const QString &folder : folders_) {
            if (QDir(folder).exists())
                watcher_.addPath(folder);
        }
        QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, [this] { reread(); });
        QObject::connect(&watcher_, &QFileSystemWatcher::fileChanged, [this] { reread(); });
        read();
    }

    // KWin is asked without waiting: a device plugged in is opened at once,
    // with the file's settings, and KWin's answer configures it again.
    DeviceSettings of(const PointerIdentity &device) override
    {
        const Device key = keyOf(device);
        const auto known = kwin_.find(key);
        if (known == kwin_.end())
            ask(key);
        else if (known->second)
            return KdeInput::fromKWin(*known->second);
        return KdeInput::fromKcminputrc(files_, device);
    }
    bool followsDesktop() const override { return true; }
    void forget(const PointerIdentity &device) override
    {
        const Device key = keyOf(device);
        kwin_.erase(key);
        askAgain_.erase(key); // an answer on its way is dropped as it comes
        asking_.erase(key);
    }

private:
    // KWin names a device by its node, and another device may come at the
    // same node later: what KWin said is kept for the device it was about.
    using Device = std::tuple<QString, quint16, quint16, QString, bool>;
    static Device keyOf(const PointerIdentity &d)
    {
        return { d.node, d.vendor, d.product, d.name, d.touchpad };
    }
    static const QString &nodeOf(const Device &device) { return std::get<0>(device); }

    // What the files hold now, lowest priority first.
    void read()
    {
        files_.clear();
        for (auto folder = folders_.crbegin(); folder != folders_.crend(); ++folder) {
            const QString path = *folder + QStringLiteral("/kcminputrc");
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            files_.append(file.readAll());
            if (!watcher_.files().contains(path))
                watcher_.addPath(path);
        }
    }

    // KWin has written a change: each device is asked again, and serves with
    // what KWin said before until it answers.
    void reread()
    {
        const QList<QByteArray> before = files_;
        read();
        if (files_ == before)
            return; // another file of the folder
        askAgain_.insert(asking_.begin(), asking_.end());
        for (const auto &[device, properties] : kwin_)
            ask(device);
        changed();
    }

    void changed() const
    {
        if (auto changed = onChanged)
            changed();
    }

    // KWin's properties of the device, or that it has none; what they
    // change is told through onChanged.
    void ask(const Device &device)
    {
        const QString &node = nodeOf(device);
        if (node.isEmpty() || !bus_.isConnected()) {
            kwin_[device] = std::nullopt;
            return;
        }
        if (asking_.count(device)) {
            askAgain_.insert(device); // its answer may be from before a change
            return;
        }
        asking_.insert(device);
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"),
            QStringLiteral("/org/kde/KWin/InputDevice/") + node,
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        call << QStringLiteral("org.kde.KWin.InputDevice");
        auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kwinTimeoutMs), &replies_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &replies_,
            [this, device](QDBusPendingCallWatcher *watcher) {
                watcher->deleteLater();
                if (!asking_.erase(device))
                    return; // forgotten meanwhile
                const QDBusPendingReply<QVariantMap> reply = *watcher;
                std::optional<QVariantMap> properties;
                if (reply.isValid() && !reply.value().isEmpty())
                    properties = reply.value();
                const auto before = kwin_.find(device);
                const bool differs = before == kwin_.end() ? properties.has_value() : before->second != properties;
                kwin_[device] = std::move(properties);
                if (askAgain_.erase(device))
                    ask(device);
                if (differs)
                    changed();
            });
    }

    QDBusConnection bus_;
    QStringList folders_;
    QList<QByteArray> files_;
    QFileSystemWatcher watcher_;
    // KWin's answer for each device asked about: none where it exports no
    // such device.
    std::map<Device, std::optional<QVariantMap>> kwin_;
    std::set<Device> asking_;
    std::set<Device> askAgain_; // asked while an answer was on its way
    // Owns the calls under way, so that none answers into a gone watcher.
    QObject replies_;
};

} // namespace

std::shared_ptr<InputSettings> InputSettings::kde(const QDBusConnection &bus)
{
    return std::make_shared<Kde>(bus);
}
