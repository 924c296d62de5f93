#include "platform/wayland/CompositorCallee.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

#include <cstdio>
#include <map>

namespace {
// How many callees of each connection hold each bus name: the name is given
// up when the last of them is unpublished (KWin's script and plugin both
// call the helper by the same name).
std::map<std::pair<QString, QString>, int> &nameHolders()
{
    static std::map<std::pair<QString, QString>, int> holders;
    return holders;
}
} // namespace

CompositorCallee::CompositorCallee(const QDBusConnection &bus, const QString &owner, QObject *parent)
    : QObject(parent)
    , bus_(bus)
    , owner_(owner)
    , watcher_(new QDBusServiceWatcher(
          owner, bus, QDBusServiceWatcher::WatchForOwnerChange, this))
{
    // A compositor restarted (or replaced by another program taking its
    // name) is a new owner: calls are checked against whoever holds the
    // name at the time of the call.
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) {
            current_ = newOwner;
            known_ = true;
        });
}

CompositorCallee::~CompositorCallee()
{
    unpublish();
}

bool CompositorCallee::publish(const QString &service, const QString &path, QString &error)
{
    if (!bus_.isConnected()) {
        error = QStringLiteral("no session bus");
        return false;
    }
    if (!bus_.registerObject(path, this, QDBusConnection::ExportAllSlots)) {
        error = QStringLiteral("cannot register %1 on the session bus").arg(path);
        return false;
    }
    path_ = path;
    if (!service.isEmpty()) {
        int &holders = nameHolders()[{ bus_.name(), service }];
        if (holders == 0 && !bus_.registerService(service)) {
            error = QStringLiteral("the bus name %1 is taken").arg(service);
            nameHolders().erase({ bus_.name(), service });
            unpublish();
            return false;
        }
        ++holders;
        service_ = service;
    }
    return true;
}

void CompositorCallee::unpublish()
{
    if (!path_.isEmpty())
        bus_.unregisterObject(path_);
    if (!service_.isEmpty()) {
        auto held = nameHolders().find({ bus_.name(), service_ });
        if (held != nameHolders().end() && --held->second == 0) {
            nameHolders().erase(held);
            bus_.unregisterService(service_);
        }
    }
    path_.clear();
    service_.clear();
}

bool CompositorCallee::fromOwner()
{
    if (!calledFromDBus())
        return true; // a direct call from the helper itself
    const QString sender = message().service();
    // The watcher only hears of changes: the first call looks the owner up.
    if (!known_) {
        const QDBusReply<QString> reply = bus_.interface()->serviceOwner(owner_);
        current_ = reply.isValid() ? reply.value() : QString();
        known_ = true;
    }
    if (!current_.isEmpty() && sender == current_)
        return true;
    sendErrorReply(QDBusError::AccessDenied,
        QStringLiteral("only %1 may call this interface").arg(owner_));
    if (refused_.insert(sender).second) {
        std::fprintf(stderr, "vorn-helper: refused a call to %s from %s, which is not %s\n",
            qUtf8Printable(message().interface()), qUtf8Printable(sender), qUtf8Printable(owner_));
    }
    return false;
}
