#pragma once

#include "platform/wayland/ClickSource.h"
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
// (data/gnome-shell) sends the pointer's moves and its presses and releases,
// and asks whether the helper tracks. Only org.gnome.Shell's connection is
// heard.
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
    std::function<void(bool pressed, int button, uint code, double x, double y, qint64 timeUs)>
        onClicked;

public Q_SLOTS:
    bool Wanted(uint &intervalUs);
    Q_NOREPLY void Moved(double x, double y, qlonglong timeUs);
    // `button` as GNOME gives it to windows (1 left, 2 middle, 3 right …),
    // `code` its evdev code (0 for a touch), x and y in the stage's space.
    Q_NOREPLY void Clicked(bool pressed, int button, uint code, double x, double y, qlonglong timeUs);

private:
    bool tracking_ = false;
    quint32 intervalUs_ = 0;
};

// Positions and clicks from the helper's GNOME Shell extension (GNOME 45
// and later): event-driven, with no screen share and no device read. Its
// clicks are each press and release as the shell hands it to windows, with
// the event's own position and time. The extension is turned on the first
// time it is needed; whatever keeps it from serving
// (extensions off, this one off, installed since login, a shell that
// restarts or stops it) is reported as unavailable with its reason, and the
// session falls back to the screen share.
class GnomeShellSource final : public QObject, public PositionSource, public ClickSource
{
    Q_OBJECT
public:
    // `intervalUs`: the helper's tick; the extension sends no more often.
    GnomeShellSource(const QDBusConnection &bus, quint32 intervalUs);
    ~GnomeShellSource() override;

    void start() override;
    void stop() override;
    std::optional<Position> latest() const override { return latest_; }
    PositionSource::Status status() const override { return status_; }

    ClickSource *clicks() override { return this; }
    void startClicks() override { clicksRunning_ = true; }
    void stopClicks() override;
    bool clicksRunning() const override { return clicksRunning_; }
    quint32 heldButtons() const override { return held_; }
    ClickSource::Status clickStatus() const override
    {
        return { ClickState(ClickAccess::Granted), status_.unavailable };
    }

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
    void clicked(bool pressed, int button, uint code, double x, double y, qint64 timeUs);

    QDBusConnection bus_;
    quint32 intervalUs_;
    GnomeShellCallee callee_;
    QDBusServiceWatcher *shell_ = nullptr;
    QTimer answer_;
    QTimer enabling_; // turned on, and no word from the shell yet
    bool running_ = false;
    bool serving_ = false;
    bool enableAsked_ = false; // in this recording
    int lookUps_ = 0; // generation of the facts being gathered
    std::optional<Position> latest_;
    PositionSource::Status status_;
    bool clicksRunning_ = false;
    quint32 held_ = 0; // buttons pressed and not yet released, as reported
};
