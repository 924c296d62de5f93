#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <set>

class QDBusServiceWatcher;

// A D-Bus object of the helper's that a compositor calls (a KWin script, a
// GNOME Shell extension). Only the connection that owns `owner` now
// (org.kde.KWin, org.gnome.Shell) may call it: any other program on the
// session bus could otherwise feed the helper made-up positions. A refused
// call is answered with org.freedesktop.DBus.Error.AccessDenied and logged
// once per calling connection.
//
// A subclass declares its interface with Q_CLASSINFO("D-Bus Interface", …)
// and its methods as public slots, starts each slot with
// `if (!fromOwner()) return;`, and is put on the bus with publish().
class CompositorCallee : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    CompositorCallee(const QDBusConnection &bus, const QString &owner, QObject *parent = nullptr);
    ~CompositorCallee() override;

    // Registers this object at `path` and, unless empty, the bus name
    // `service` for this connection (a name the compositor's side can
    // call without knowing the helper's unique name).
    bool publish(const QString &service, const QString &path, QString &error);
    void unpublish();

    QDBusConnection bus() const { return bus_; }
    // The owner's unique name when known; empty while the name has none.
    QString ownerConnection() const { return current_; }

protected:
    // Inside a slot: whether the call being handled comes from the owner's
    // connection. A call from anyone else is answered with an error here.
    bool fromOwner();

private:
    QDBusConnection bus_;
    QString owner_;
    QString current_;
    bool known_ = false; // current_ has been looked up or followed
    QDBusServiceWatcher *watcher_ = nullptr;
    std::set<QString> refused_; // connections already logged
    QString service_;
    QString path_;
};
