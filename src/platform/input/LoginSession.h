#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class QDBusPendingCall;

// Whether this login session is the seat's active one, as logind tells on
// the system bus. On a switch to another session logind takes this user's
// access to the input nodes away, but a descriptor already open reads on,
// so the pointer devices close while this is false. Found through
// $XDG_SESSION_ID, else logind's "auto" session, else the user's display
// session; asked and followed asynchronously. Without logind the session counts as active throughout.
// Whether the session is locked comes the same way, from logind's LockedHint,
// which the desktop's lock screen sets.
class LoginSession : public QObject
{
    Q_OBJECT
public:
    explicit LoginSession(QDBusConnection systemBus, QObject *parent = nullptr);

    bool active() const { return active_; }
    // After active() changed.
    std::function<void(bool)> onActiveChanged;
    // The lock screen is up; unlocked until logind says otherwise.
    bool locked() const { return locked_; }
    std::function<void(bool)> onLockedChanged;

private Q_SLOTS:
    void propertiesChanged(
        const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void find();
    void findDisplaySession();
    void found(const QString &path);
    void readState();
    void set(bool active);
    void setLocked(bool locked);
    template <typename Handle> void whenAnswered(const QDBusPendingCall &call, Handle handle);

    QDBusConnection bus_;
    QString path_; // logind's object for this session
    bool active_ = true;
    bool locked_ = false;
};
