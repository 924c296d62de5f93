#include "platform/wayland/gnome/ShellExtensionWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSettings>
#include <QStandardPaths>

namespace {
const QString shellService = QStringLiteral("org.gnome.Shell");
const QString shellPath = QStringLiteral("/org/gnome/Shell");
const QString extensionsInterface = QStringLiteral("org.gnome.Shell.Extensions");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

bool installed()
{
    return !QStandardPaths::locate(QStandardPaths::GenericDataLocation,
        QStringLiteral("gnome-shell/extensions/%1/metadata.json")
            .arg(QLatin1String(ShellExtensionSetup::uuid)))
                .isEmpty();
}
} // namespace

QDBusMessage ShellExtensionWatch::shellCall(const QString &interface, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(shellService, shellPath, interface, method);
    call.setArguments(args);
    call.setAutoStartService(false);
    return call;
}

void ShellExtensionWatch::gather(const QDBusConnection &bus, QObject *context,
    std::function<void(std::optional<ShellExtensionSetup::Facts>)> done)
{
    auto *properties = new QDBusPendingCallWatcher(
        bus.asyncCall(shellCall(propertiesInterface, QStringLiteral("GetAll"), { extensionsInterface })),
        context);
    QObject::connect(properties, &QDBusPendingCallWatcher::finished, context,
        [bus, context, done](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            const QDBusPendingReply<QVariantMap> reply = *call;
            if (reply.isError()) {
                done(std::nullopt);
                return;
            }
            ShellExtensionSetup::Facts facts;
            facts.shellMajor = reply.value().value(QStringLiteral("ShellVersion")).toString()
                                   .section(QLatin1Char('.'), 0, 0).toInt();
            facts.userExtensionsEnabled
                = reply.value().value(QStringLiteral("UserExtensionsEnabled"), true).toBool();
            facts.installed = installed();
            facts.enabledBefore = QSettings().value(QLatin1String(ShellExtensionSetup::enabledKey)).toBool();
            auto *info = new QDBusPendingCallWatcher(
                QDBusConnection(bus).asyncCall(shellCall(extensionsInterface,
                    QStringLiteral("GetExtensionInfo"), { QString::fromLatin1(ShellExtensionSetup::uuid) })),
                context);
            QObject::connect(info, &QDBusPendingCallWatcher::finished, context,
                [facts, done](QDBusPendingCallWatcher *call) mutable {
                    call->deleteLater();
                    const QDBusPendingReply<QVariantMap> reply = *call;
                    facts.state = ShellExtensionSetup::stateOf(reply.isError() ? QVariantMap() : reply.value());
                    done(facts);
                });
        });
}

ShellExtensionWatch::ShellExtensionWatch(const QDBusConnection &bus)
    : bus_(bus)
{
    bus_.connect(shellService, shellPath, extensionsInterface, QStringLiteral("ExtensionStateChanged"),
        this, SLOT(extensionStateChanged(QString, QVariantMap)));
    bus_.connect(shellService, shellPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
        this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    lookUp();
}

ShellExtensionWatch::~ShellExtensionWatch()
{
    onChanged = nullptr;
    bus_.disconnect(shellService, shellPath, extensionsInterface,
        QStringLiteral("ExtensionStateChanged"), this, SLOT(extensionStateChanged(QString, QVariantMap)));
    bus_.disconnect(shellService, shellPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
        this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void ShellExtensionWatch::lookUp()
{
    const int generation = ++lookUps_;
    gather(bus_, this, [this, generation](std::optional<ShellExtensionSetup::Facts> facts) {
        if (generation != lookUps_)
            return; // a later look is on its way
        facts_ = facts;
        if (onChanged)
            onChanged();
    });
}

void ShellExtensionWatch::extensionStateChanged(const QString &uuid, const QVariantMap &)
{
    if (uuid == QLatin1String(ShellExtensionSetup::uuid))
        lookUp();
}

// GNOME Shell says so when a person turns every user extension off or on.
void ShellExtensionWatch::propertiesChanged(
    const QString &interface, const QVariantMap &, const QStringList &)
{
    if (interface == extensionsInterface)
        lookUp();
}
