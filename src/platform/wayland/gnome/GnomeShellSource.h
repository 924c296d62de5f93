#pragma once

#include "platform/wayland/CompositorCallee.h"
#include "platform/wayland/PositionSource.h"
#include "platform/wayland/gnome/ShellExtensionSetup.h"

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QDBusServiceWatcher;

// The object GNOME Shell's side calls: the helper's extension
// (data/gnome-shell) sends the pointer's moves and asks whether the helper
// tracks. Only org.gnome.Shell's connection is heard.
class GnomeShellCallee final : public CompositorCallee
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "example.vorn.Helper.Pointer")
public:
    static constexpr char service[] = "example.vorn.Helper";
    static constexpr char path[] = "/example/vorn/Helper/Pointer";
    static constexpr char interface[] = "example.vorn.Helper.Pointer";

    explicit GnomeShellCallee(const QDBusConnection &bus, QObject *parent = nullptr);

    // Says to the extension whether to send, and how often at most.
    void setTracking(bool tracking, quint32 intervalUs);

    std::function<void(double x, double y, qint64 timeUs)> onMoved;

public Q_SLOTS:
    bool Wanted(uint &intervalUs);
    Q_NOREPLY void Moved(double x, double y, qlonglong timeUs);

private:
    bool tracking_ = false;
    quint32 intervalUs_ = 0;
};

// Positions from the helper's GNOME Shell extension (GNOME 45 and later):
// event-driven, with no screen share. Clicks stay with the pointer devices:
// an extension does not see the presses mutter gives to Wayland clients'
// windows. The extension is
// turned on the first time it is needed; whatever keeps it from serving
// (extensions off, this one off, installed since login, a shell that
// restarts or stops it) is reported as unavailable with its reason, and the
// session falls back to the screen share.
class GnomeShellSource final : public QObject, public PositionSource
{
    Q_OBJECT
public:
    // `intervalUs`: the helper's tick; the extension sends no more often.
    GnomeShellSource(const QDBusConnection &bus, quint32 intervalUs);
    ~GnomeShellSource() override;

    void start() override;
    void stop() override;
    std::optional<Position> latest() const override { return latest_; }
    Status status() const override { return status_; }

    // Whether the extension has been asked for the pointer.
    bool serving() const { return serving_; }

    // How long the extension has to send its first position once asked.
    static constexpr int answerMs = 3000;

private Q_SLOTS:
    void extensionStateChanged(const QString &uuid, const QVariantMap &info);

private:
    void lookUp();
    void decide(const ShellExtensionSetup::Facts &facts);
    void serve();
    void enable();
    void fail(const QString &reason);
    void endServing();
    void setStatus(PositionAccess access, const QString &unavailable = {});

    QDBusConnection bus_;
    quint32 intervalUs_;
    GnomeShellCallee callee_;
    QDBusServiceWatcher *shell_ = nullptr;
    QTimer answer_;
    QTimer enabling_; // turned on, and no word from the shell yet
    bool running_ = false;
    bool serving_ = false;
    int lookUps_ = 0; // generation of the facts being gathered
    std::optional<Position> latest_;
    Status status_;
};
