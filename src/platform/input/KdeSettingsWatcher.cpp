#include "platform/input/InputSettings.h"
#include "platform/input/KdeSettingsMapping.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>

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

    DeviceSettings of(const PointerIdentity &device) override
    {
        if (const auto properties = kwinDevice(bus_, device.node))
            return KdeInput::fromKWin(*properties);
        return KdeInput::fromKcminputrc(files_, device);
    }
    bool followsDesktop() const override { return true; }

private:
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

    void reread()
    {
        const QList<QByteArray> before = files_;
        read();
        if (files_ == before)
            return; // another file of the folder
        if (auto changed = onChanged)
            changed();
    }

    static std::optional<QVariantMap> kwinDevice(const QDBusConnection &bus, const QString &node)
    {
        if (node.isEmpty() || !bus.isConnected())
            return std::nullopt;
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"),
            QStringLiteral("/org/kde/KWin/InputDevice/") + node,
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        call << QStringLiteral("org.kde.KWin.InputDevice");
        const QDBusMessage reply = bus.call(call, QDBus::Block, kwinTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
        if (properties.isEmpty())
            return std::nullopt;
        return properties;
    }

    QDBusConnection bus_;
    QStringList folders_;
    QList<QByteArray> files_;
    QFileSystemWatcher watcher_;
};

} // namespace

std::shared_ptr<InputSettings> InputSettings::kde(const QDBusConnection &bus)
{
    return std::make_shared<Kde>(bus);
}
