#include "platform/wayland/kwin/KWinClickSource.h"

#include "platform/wayland/kwin/KWinClickCallee.h"
#include "platform/wayland/kwin/KWinPlugin.h"
#include "platform/wayland/WhenAnswered.h"

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QPluginLoader>

#include <cstdio>
#include <utility>

namespace {
const QString kwin = QStringLiteral("org.kde.KWin");

QDBusMessage pluginsCall(const QString &method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        kwin, QStringLiteral("/Plugins"), QStringLiteral("org.kde.KWin.Plugins"), method);
    message << KWinPlugin::id;
    return message;
}
} // namespace

KWinClickSource::KWinClickSource(const QDBusConnection &bus, QStringList pluginFolders)
    : bus_(bus)
    , pluginFolders_(std::move(pluginFolders))
{
    auto *watcher = new QDBusServiceWatcher(kwin, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString &, const QString &, const QString &newOwner) { kwinChanged(newOwner); });
}

// The plugin went with the KWin that ran it (Plasma 6 starts kwin_wayland
// again after a crash): the new KWin is asked to load it, once it is there.
void KWinClickSource::kwinChanged(const QString &newOwner)
{
    if (state_ != State::Starting && state_ != State::Serving)
        return;
    std::fprintf(stderr, "vorn-helper: KWin %s: loading the helper’s plugin again\n",
        newOwner.isEmpty() ? "stopped" : "restarted");
    ++generation_;
    loadedMaybe_ = false;
    // What the old KWin held goes with it: the new one never saw those
    // presses and reports no release of them.
    releaseHeld(std::exchange(held_, 0), onClick);
    setState(State::Starting);
    if (!newOwner.isEmpty())
        askKWin();
}

KWinClickSource::~KWinClickSource()
{
    // At quit the event loop may not run again to send an unload queued
    // now: this one is waited for.
    if (loadedMaybe_)
        unload(true);
}

void KWinClickSource::unloadLeftover(const QDBusConnection &bus)
{
    bus.asyncCall(pluginsCall(QStringLiteral("UnloadPlugin")));
}

void KWinClickSource::startClicks()
{
    if (state_ != State::Stopped && state_ != State::Unavailable)
        return;
    ++generation_;
    unavailable_.clear();
    const QString file = KWinPlugin::find(pluginFolders_);
    if (file.isEmpty()) {
        // A package made where KWin 5 runs holds none: the devices are the
        // way there, as they always were, not a fallback to explain.
        cannotServe({});
        return;
    }
    // Read from the file, not loaded: only KWin loads the plugin.
    built_ = KWinPlugin::releaseOfIid(
        QPluginLoader(file).metaData().value(QStringLiteral("IID")).toString());
    if (built_.isEmpty()) {
        cannotServe(QStringLiteral("the helper’s KWin plugin at %1 is not one KWin 6 can load").arg(file));
        return;
    }
    setState(State::Starting);
    askKWin();
}

// The running KWin's release, from the library its process has mapped,
// then the load.
void KWinClickSource::askKWin()
{
    const int generation = generation_;
    QDBusMessage pid = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetConnectionUnixProcessID"));
    pid << kwin;
    whenAnswered<uint>(bus_, pid, this, [this, generation](const QDBusPendingReply<uint> &reply) {
        if (generation != generation_ || state_ != State::Starting)
            return;
        QString running;
        if (reply.isValid()) {
            QFile maps(QStringLiteral("/proc/%1/maps").arg(reply.value()));
            if (maps.open(QIODevice::ReadOnly))
                running = KWinPlugin::releaseInMaps(maps.readAll());
        }
        checked(running);
    });
}

void KWinClickSource::checked(const QString &runningRelease)
{
    const QString misfit = KWinPlugin::misfit(built_, runningRelease);
    if (!misfit.isEmpty()) {
        cannotServe(misfit);
        return;
    }
    if (!callee_)
        publish();
    if (!callee_)
        return;
    // A copy left loaded by a helper that crashed is unloaded first: KWin
    // answers a load of a loaded plugin with false. KWin takes the two
    // calls in the order sent.
    bus_.asyncCall(pluginsCall(QStringLiteral("UnloadPlugin")));
    loadedMaybe_ = true;
    const int generation = generation_;
    whenAnswered<bool>(bus_, pluginsCall(QStringLiteral("LoadPlugin")), this,
        [this, generation](const QDBusPendingReply<bool> &reply) {
            if (generation != generation_ || state_ != State::Starting)
                return;
            if (reply.isError()) {
                cannotServe(QStringLiteral("KWin has no plugin interface here (%1)").arg(reply.error().name()));
                return;
            }
            if (!reply.value()) {
                cannotServe(QStringLiteral("KWin would not load the helper’s plugin: install the "
                                           "Vorn Helper package made for your system"));
                return;
            }
            setState(State::Serving);
        });
}

void KWinClickSource::publish()
{
    callee_ = std::make_unique<KWinClickCallee>(bus_);
    callee_->onButton = [this](bool pressed, quint32 code, quint32 qtButton, double x, double y, quint64 us) {
        const auto button = KWinPlugin::buttonNumber(code, qtButton);
        if (!button || *button >= 32 || !clicksRunning())
            return;
        // A press of a button already held, or a release of one not held
        // (pressed before the plugin served: the devices, or the KWin before
        // a restart, released it already), is no transition of its own.
        const quint32 bit = 1u << *button;
        if (pressed == bool(held_ & bit))
            return;
        held_ ^= bit;
        if (onClick) {
            const auto clicked = onClick; // a click may stop the source
            clicked(Click { pressed ? PointerEvent::Kind::Down : PointerEvent::Kind::Up, *button,
                double(us) / 1000.0, CursorGeometry::Point { x, y } });
        }
        if (onClickActivity)
            onClickActivity();
    };
    QString error;
    if (!callee_->publish(QStringLiteral("example.vorn.Helper"), KWinClickCallee::path, error)) {
        callee_.reset();
        cannotServe(error);
    }
}

void KWinClickSource::cannotServe(const QString &why)
{
    if (!why.isEmpty())
        std::fprintf(stderr, "vorn-helper: clicks not from KWin: %s\n", qUtf8Printable(why));
    if (callee_)
        unload(false);
    callee_.reset();
    releaseHeld(std::exchange(held_, 0), onClick);
    unavailable_ = why;
    setState(State::Unavailable);
}

void KWinClickSource::stopClicks()
{
    if (state_ == State::Stopped)
        return;
    releaseHeld(std::exchange(held_, 0), onClick);
    ++generation_;
    if (loadedMaybe_)
        unload(false);
    callee_.reset();
    unavailable_.clear();
    setState(State::Stopped);
}

void KWinClickSource::unload(bool wait)
{
    loadedMaybe_ = false;
    const QDBusMessage message = pluginsCall(QStringLiteral("UnloadPlugin"));
    if (wait)
        bus_.call(message, QDBus::Block, 1000);
    else
        bus_.asyncCall(message);
}

ClickSource::Status KWinClickSource::clickStatus() const
{
    if (state_ == State::Unavailable)
        return { ClickState(ClickAccess::NotWatched), unavailable_ };
    return { ClickState(ClickAccess::Granted), {} };
}

void KWinClickSource::setState(State state)
{
    if (state_ == state)
        return;
    state_ = state;
    if (onStateChanged)
        onStateChanged();
    if (onClickStatusChanged)
        onClickStatusChanged();
}
