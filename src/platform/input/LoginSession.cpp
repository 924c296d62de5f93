#include "platform/input/LoginSession.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <unistd.h>

namespace {
const QString service = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
const QString session = QStringLiteral("org.freedesktop.login1.Session");
const QString userInterface = QStringLiteral("org.freedesktop.login1.User");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString activeName = QStringLiteral("Active");
const QString lockedName = QStringLiteral("LockedHint");
} // namespace

LoginSession::LoginSession(QDBusConnection systemBus, QObject *parent)
    : QObject(parent)
    , bus_(std::move(systemBus))
{
    if (bus_.isConnected())
        find();
}

template <typename Handle>
void LoginSession::whenAnswered(const QDBusPendingCall &call, Handle handle)
{
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, handle] {
        watcher->deleteLater();
        handle(*watcher);
    });
}

// A process started by the desktop (autostart, the app grid) may get no
// XDG_SESSION_ID and run in a systemd user unit outside any session, so
// GetSessionByPID finds nothing. logind's "auto" is the caller's session
// or else the user's display session; a logind too old for "auto" still
// names the user's display session.
void LoginSession::find()
{
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    QDBusMessage call
        = QDBusMessage::createMethodCall(service, managerPath, manager, QStringLiteral("GetSession"));
    call << (id.isEmpty() ? QStringLiteral("auto") : id);
    whenAnswered(bus_.asyncCall(call), [this](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QDBusObjectPath> reply = answer;
        if (reply.isValid())
            found(reply.value().path());
        else
            findDisplaySession();
    });
}

void LoginSession::findDisplaySession()
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(service, managerPath, manager, QStringLiteral("GetUser"));
    call << uint(getuid());
    whenAnswered(bus_.asyncCall(call), [this](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QDBusObjectPath> user = answer;
        // No logind: clicks are read as before.
        if (!user.isValid())
            return;
        QDBusMessage get = QDBusMessage::createMethodCall(
            service, user.value().path(), properties, QStringLiteral("Get"));
        get << userInterface << QStringLiteral("Display");
        whenAnswered(bus_.asyncCall(get), [this](const QDBusPendingCall &answer) {
            const QDBusPendingReply<QDBusVariant> display = answer;
            if (!display.isValid())
                return;
            // (so): the session's id and object; "/" while the user has none.
            QString id;
            QDBusObjectPath path;
            const QDBusArgument pair = display.value().variant().value<QDBusArgument>();
            pair.beginStructure();
            pair >> id >> path;
            pair.endStructure();
            if (!id.isEmpty() && path.path() != QLatin1String("/"))
                found(path.path());
        });
    });
}

void LoginSession::found(const QString &path)
{
    path_ = path;
    // Followed before it is read, so no change falls in between.
    bus_.connect(service, path_, properties, QStringLiteral("PropertiesChanged"), this,
        SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    readState();
}

void LoginSession::readState()
{
    QDBusMessage get
        = QDBusMessage::createMethodCall(service, path_, properties, QStringLiteral("GetAll"));
    get << session;
    whenAnswered(bus_.asyncCall(get), [this](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QVariantMap> reply = answer;
        if (!reply.isValid())
            return;
        const QVariantMap state = reply.value();
        if (state.contains(activeName))
            set(state.value(activeName).toBool());
        if (state.contains(lockedName))
            setLocked(state.value(lockedName).toBool());
    });
}

void LoginSession::propertiesChanged(
    const QString &interface, const QVariantMap &changed, const QStringList &invalidated)
{
    if (interface != session)
        return;
    if (changed.contains(activeName))
        set(changed.value(activeName).toBool());
    if (changed.contains(lockedName))
        setLocked(changed.value(lockedName).toBool());
    if (invalidated.contains(activeName) || invalidated.contains(lockedName))
        readState();
}

void LoginSession::set(bool active)
{
    if (active_ == active)
        return;
    active_ = active;
    if (onActiveChanged)
        onActiveChanged(active);
}

void LoginSession::setLocked(bool locked)
{
    if (locked_ == locked)
        return;
    locked_ = locked;
    if (onLockedChanged)
        onLockedChanged(locked);
}
