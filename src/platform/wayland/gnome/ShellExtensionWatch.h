#pragma once

#include "platform/wayland/gnome/ShellExtensionSetup.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

// What GNOME Shell says of the helper's extension, followed while the helper
// runs, so that before any recording it can say which way clicks will come:
// looked up at once and again whenever the shell says the extension or its
// extensions setting changed, or a new shell takes the name. Nothing is
// ever waited for.
class ShellExtensionWatch final : public QObject
{
    Q_OBJECT
public:
    explicit ShellExtensionWatch(const QDBusConnection &bus);
    ~ShellExtensionWatch() override;

    // The facts decide() needs, as last answered; none before the shell's
    // first answer, or while it answers with an error. `enableAsked` is
    // false: nothing was asked yet.
    const std::optional<ShellExtensionSetup::Facts> &facts() const { return facts_; }
    // Looks again: a new shell took the name.
    void lookUp();

    // facts() changed.
    std::function<void()> onChanged;

    // Gathers the facts from the shell without waiting (its version and
    // extensions setting, then what it knows of the helper's extension, with
    // what the helper itself knows), and calls `done` with them unless
    // `context` is gone; with none when the shell did not answer.
    static void gather(const QDBusConnection &bus, QObject *context,
        std::function<void(std::optional<ShellExtensionSetup::Facts>)> done);
    // A call to GNOME Shell's own object that starts no shell.
    static QDBusMessage shellCall(const QString &interface, const QString &method, const QVariantList &args);

private Q_SLOTS:
    void extensionStateChanged(const QString &uuid, const QVariantMap &info);
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    QDBusConnection bus_;
    std::optional<ShellExtensionSetup::Facts> facts_;
    int lookUps_ = 0; // generation of the facts being gathered
};
