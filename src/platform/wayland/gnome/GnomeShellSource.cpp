#include "platform/wayland/gnome/GnomeShellSource.h"

#include "platform/input/EvdevButtons.h"
#include "platform/wayland/gnome/ShellExtensionWatch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QSettings>

#include <utility>

namespace {
const QString shellService = QStringLiteral("org.gnome.Shell");
const QString shellPath = QStringLiteral("/org/gnome/Shell");
const QString extensionsInterface = QStringLiteral("org.gnome.Shell.Extensions");
} // namespace

GnomeShellCallee::GnomeShellCallee(const QDBusConnection &bus, QObject *parent)
    : CompositorCallee(bus, shellService, parent)
{
}

// The extension hears only the helper's own call to it, made from the
// connection that owns the helper's name; the signal and Wanted() serve an
// extension of the helper's previous release, which GNOME Shell keeps
// running until the next login.
void GnomeShellCallee::setTracking(bool tracking, quint32 intervalUs)
{
    tracking_ = tracking;
    intervalUs_ = intervalUs;
    QDBusMessage track = QDBusMessage::createMethodCall(shellService,
        QStringLiteral("/example/vorn/Helper/Extension"),
        QStringLiteral("example.vorn.Helper.Extension"), QStringLiteral("Track"));
    track << tracking << intervalUs;
    track.setAutoStartService(false);
    bus().asyncCall(track);
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(path), QLatin1String(interface), QStringLiteral("Tracking"));
    signal << tracking << intervalUs;
    bus().send(signal);
}

bool GnomeShellCallee::Wanted(uint &intervalUs)
{
    intervalUs = 0;
    if (!fromOwner())
        return false;
    intervalUs = intervalUs_;
    return tracking_;
}

void GnomeShellCallee::Moved(double x, double y, qlonglong timeUs)
{
    if (fromOwner() && tracking_ && onMoved)
        onMoved(x, y, timeUs);
}

void GnomeShellCallee::Clicked(
    bool pressed, int button, uint code, double x, double y, qlonglong timeUs)
{
    if (fromOwner() && tracking_ && onClicked)
        onClicked(pressed, button, code, x, y, timeUs);
}

GnomeShellSource::GnomeShellSource(const QDBusConnection &bus, quint32 intervalUs)
    : bus_(bus)
    , intervalUs_(intervalUs)
    , callee_(bus)
    , shell_(new QDBusServiceWatcher(
          shellService, bus, QDBusServiceWatcher::WatchForOwnerChange, this))
{
    enabling_.setSingleShot(true);
    enabling_.setInterval(answerMs);
    connect(&enabling_, &QTimer::timeout, this, [this] {
        if (running_ && !serving_)
            lookUp();
    });
    answer_.setSingleShot(true);
    answer_.setInterval(answerMs);
    connect(&answer_, &QTimer::timeout, this, [this] {
        if (serving_ && !latest_)
            fail(ShellExtensionSetup::silentReason());
    });
    // A shell that restarts loses the extension's state with it; the new
    // one is looked at again the next time a page tracks.
    connect(shell_, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] {
        if (running_ && status_.unavailable.isEmpty())
            fail(ShellExtensionSetup::shellGoneReason());
    });
    bus_.connect(shellService, shellPath, extensionsInterface,
        QStringLiteral("ExtensionStateChanged"), this,
        SLOT(extensionStateChanged(QString, QVariantMap)));
    callee_.onClicked = [this](bool pressed, int button, uint code, double x, double y,
                            qint64 timeUs) { clicked(pressed, button, code, x, y, timeUs); };
    callee_.onMoved = [this](double x, double y, qint64 timeUs) {
        latest_ = Position{ x, y, double(timeUs) / 1e6 };
        if (status_.access != PositionAccess::Granted)
            setStatus(PositionAccess::Granted);
        if (onMoved)
            onMoved();
    };
}

GnomeShellSource::~GnomeShellSource()
{
    onStatusChanged = nullptr;
    endServing();
    bus_.disconnect(shellService, shellPath, extensionsInterface,
        QStringLiteral("ExtensionStateChanged"), this,
        SLOT(extensionStateChanged(QString, QVariantMap)));
}

void GnomeShellSource::start()
{
    if (running_)
        return;
    running_ = true;
    enableAsked_ = false;
    latest_.reset();
    setStatus(PositionAccess::Asking);
    lookUp();
}

void GnomeShellSource::stop()
{
    if (!running_)
        return;
    running_ = false;
    ++lookUps_; // answers still on their way are for nobody
    enabling_.stop();
    endServing();
    latest_.reset();
    if (status_.unavailable.isEmpty())
        setStatus(PositionAccess::NotAsked);
}

// The facts decide() needs, from the shell: its version and whether user
// extensions are on, then what it knows of the helper's extension.
void GnomeShellSource::lookUp()
{
    enabling_.stop();
    const int generation = ++lookUps_;
    ShellExtensionWatch::gather(bus_, this,
        [this, generation](std::optional<ShellExtensionSetup::Facts> facts) {
            if (generation != lookUps_)
                return;
            if (!facts) {
                fail(ShellExtensionSetup::shellGoneReason());
                return;
            }
            facts->enableAsked = enableAsked_;
            decide(*facts);
        });
}

void GnomeShellSource::decide(const ShellExtensionSetup::Facts &facts)
{
    const ShellExtensionSetup::Decision decision = ShellExtensionSetup::decide(facts);
    switch (decision.step) {
    case ShellExtensionSetup::Step::Serve:
        serve();
        break;
    case ShellExtensionSetup::Step::Enable:
        enable();
        break;
    case ShellExtensionSetup::Step::Wait:
        break; // ExtensionStateChanged brings the next look
    case ShellExtensionSetup::Step::Fallback:
        fail(decision.reason);
        break;
    }
}

void GnomeShellSource::enable()
{
    enableAsked_ = true;
    // The shell answers before it has turned the extension on (it acts on
    // its own settings' change later), and may say on the way that it is
    // still off: looked at then, that would read as a person's choice. The
    // next look comes when the shell says it is on or cannot be, or once
    // the answer's time is up.
    enabling_.start();
    auto *call = new QDBusPendingCallWatcher(
        bus_.asyncCall(ShellExtensionWatch::shellCall(extensionsInterface, QStringLiteral("EnableExtension"),
            { QString::fromLatin1(ShellExtensionSetup::uuid) })),
        this);
    connect(call, &QDBusPendingCallWatcher::finished, call, &QObject::deleteLater);
}

void GnomeShellSource::serve()
{
    if (serving_ || !running_)
        return;
    QSettings settings;
    if (!settings.value(QLatin1String(ShellExtensionSetup::enabledKey)).toBool()) {
        settings.setValue(QLatin1String(ShellExtensionSetup::enabledKey), true);
        settings.sync();
    }
    QString error;
    if (!callee_.publish(QLatin1String(GnomeShellCallee::service),
            QLatin1String(GnomeShellCallee::path), error)) {
        fail(error);
        return;
    }
    serving_ = true;
    callee_.setTracking(true, intervalUs_);
    answer_.start();
}

void GnomeShellSource::extensionStateChanged(const QString &uuid, const QVariantMap &info)
{
    if (!running_ || uuid != QLatin1String(ShellExtensionSetup::uuid)
        || !status_.unavailable.isEmpty())
        return;
    const ShellExtensionSetup::State state = ShellExtensionSetup::stateOf(info);
    if (serving_) {
        if (state != ShellExtensionSetup::State::Active)
            fail(ShellExtensionSetup::stoppedReason(state));
        return;
    }
    if (enabling_.isActive() && state != ShellExtensionSetup::State::Active
        && state != ShellExtensionSetup::State::Failed
        && state != ShellExtensionSetup::State::OutOfDate)
        return; // on its way
    lookUp();
}

void GnomeShellSource::fail(const QString &reason)
{
    ++lookUps_;
    enabling_.stop();
    endServing();
    latest_.reset();
    setStatus(PositionAccess::Unsupported, reason);
}

void GnomeShellSource::endServing()
{
    answer_.stop();
    if (!serving_)
        return;
    serving_ = false;
    callee_.setTracking(false, intervalUs_);
    callee_.unpublish();
}

// A press of a button already held, or a release of one not held (pressed
// before the helper asked), is no transition of its own.
void GnomeShellSource::clicked(bool pressed, int button, uint code, double x, double y, qint64 timeUs)
{
    const auto number = EvdevButtons::fromCompositor(button, int(code));
    if (!clicksRunning_ || !number || *number >= 32)
        return;
    const quint32 bit = 1u << *number;
    if (pressed == bool(held_ & bit))
        return;
    held_ ^= bit;
    if (const auto clicked = onClick) // a copy: the click may end the serving
        clicked(Click{ pressed ? PointerEvent::Kind::Down : PointerEvent::Kind::Up, *number,
            double(timeUs) / 1000.0, CursorGeometry::Point{ x, y } });
}

void GnomeShellSource::stopClicks()
{
    clicksRunning_ = false;
    releaseHeld(std::exchange(held_, 0), onClick);
}

void GnomeShellSource::setStatus(PositionAccess access, const QString &unavailable)
{
    const PositionSource::Status now{ access, unavailable };
    if (now == status_)
        return;
    status_ = now;
    if (onStatusChanged)
        onStatusChanged();
}
