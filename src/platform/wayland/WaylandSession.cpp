#include "platform/wayland/WaylandSession.h"

#include "platform/wayland/ScreenCastSource.h"
#include "platform/wayland/WaylandOutputs.h"
#include "platform/wayland/X11Sessions.h"
#include "platform/wayland/gnome/GnomeShellSource.h"
#include "platform/wayland/gnome/ShellExtensionSetup.h"
#include "platform/wayland/gnome/ShellExtensionWatch.h"
#include "platform/wayland/kwin/KWinClickSource.h"
#include "platform/wayland/kwin/KWinPlugin.h"
#include "platform/wayland/kwin/KWinScriptSource.h"
#include "platform/wayland/kwin/KdeRestrictions.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>

#include <wayland-client.h>

bool waylandDisplayAvailable(QString &error)
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        error = QStringLiteral("cannot connect to the Wayland compositor; is the session "
                               "running, and are WAYLAND_DISPLAY and XDG_RUNTIME_DIR set?");
        return false;
    }
    wl_display_disconnect(display);
    return true;
}

std::unique_ptr<WaylandSession> WaylandSession::open(QString &error)
{
    auto outputs = WaylandOutputs::open(error);
    if (!outputs)
        return nullptr;
    return std::unique_ptr<WaylandSession>(new WaylandSession(std::move(outputs)));
}

WaylandSession::WaylandSession(std::unique_ptr<WaylandOutputs> outputs)
    : outputs_(std::move(outputs))
    , gnome_(QDBusConnection::sessionBus())
    , sources_([this] { return offer(); }, [this](PositionSourceKind kind) { return makeSource(kind); })
    , login_(QDBusConnection::systemBus())
    , x11Session_(X11Sessions::offered(X11Sessions::installed(), qgetenv("XDG_CURRENT_DESKTOP")))
{
    if (!gnome_.primary().isEmpty())
        outputs_->setPrimaryName(gnome_.primary());
    outputsChanged();
    announced_ = toJson(current());
    outputs_->onChanged = [this] { announce(); };
    gnome_.onChanged = [this] {
        outputs_->setPrimaryName(gnome_.primary());
        announce();
    };
    pointer_.position = [this] { return position(true); };
    pointer_.lastSeen = [this] { return position(false); };
    pointer_.place = [this](CursorGeometry::Point p) {
        return CursorGeometry::Point{ p.x - origin_.x, p.y - origin_.y };
    };
    sources_.onMoved = [this] { pointer_.wake(); };
    sources_.onGivingWay = [this](PositionSource &gone) { clicksGaveWay(gone); };
    sources_.onChanged = [this] {
        chooseClicks();
        statusMaybeChanged();
    };
    pointer_.positionTime = [this] {
        const PositionSource *source = sources_.current();
        const auto latest = source ? source->latest() : std::nullopt;
        return latest ? latest->at : 0.0;
    };
    pointer_.onClickAccess = [this](const ClickState &clicks) { setClicks(clicks); };
    clicks_ = pointer_.clickAccess();
    login_.onActiveChanged = [this](bool active) { pointer_.setSessionActive(active); };
    login_.onLockedChanged = [this](bool locked) { pointer_.setLocked(locked); };
    watchCompositors();
    if (kwinOwned_) {
        KWinScriptSource::unloadLeftover(QDBusConnection::sessionBus());
        KWinClickSource::unloadLeftover(QDBusConnection::sessionBus());
    }
    reported_ = status();
}

namespace {
const QString kwinService = QStringLiteral("org.kde.KWin");
const QString shellService = QStringLiteral("org.gnome.Shell");
} // namespace

// Looked up once, then followed: a compositor that restarts, or one that
// comes up after the helper, is seen as it happens. What GNOME Shell says of
// the helper's extension is asked without waiting, at start-up and again for
// each new shell.
void WaylandSession::watchCompositors()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    compositors_ = std::make_unique<QDBusServiceWatcher>(
        kwinService, bus, QDBusServiceWatcher::WatchForOwnerChange);
    compositors_->addWatchedService(shellService);
    QObject::connect(compositors_.get(), &QDBusServiceWatcher::serviceOwnerChanged,
        compositors_.get(), [this](const QString &name, const QString &, const QString &owner) {
            if (name == kwinService)
                kwinOwned_ = !owner.isEmpty();
            if (name != shellService)
                return;
            shellOwned_ = !owner.isEmpty();
            shellTakes_ = true;
            if (shellOwned_)
                watchShell();
            statusMaybeChanged();
        });
    QDBusConnectionInterface *names = bus.interface();
    if (!names)
        return;
    kwinOwned_ = names->isServiceRegistered(kwinService);
    shellOwned_ = names->isServiceRegistered(shellService);
    if (shellOwned_)
        watchShell();
}

WaylandSession::~WaylandSession()
{
    pointer_.onClickAccess = nullptr;
    login_.onActiveChanged = nullptr;
    login_.onLockedChanged = nullptr;
    sources_.onChanged = nullptr;
    sources_.onGivingWay = nullptr;
    if (shellWatch_)
        shellWatch_->onChanged = nullptr;
    if (kwinClicks_) {
        pointer_.serveClicks(nullptr);
        kwinClicks_->onStateChanged = nullptr;
        kwinClicks_.reset(); // unloads the plugin, waiting for it before exit
    }
}

DisplayList WaylandSession::current()
{
    return Displays::fromMonitors(outputs_->monitors());
}

// Before the first capture the session says what that capture will use:
// where the compositor is to give the clicks, the devices' own look is not
// what a page will get, and nothing is known to be missing yet.
CaptureStatus WaylandSession::status() const
{
    ClickState clicks = clicks_;
    ClickSourceKind clickKind = clickKind_;
    if (!captured_) {
        clickKind = firstClicks();
        if (clickKind != ClickSourceKind::Devices)
            clicks = ClickState(ClickAccess::NotAsked);
    }
    CaptureStatus status = captureStatus(sources_.access(), clicks, x11Session_);
    status.source = QString::fromUtf8(positionSourceName(sources_.kind()));
    if (clickKind != ClickSourceKind::Devices || clicksFellBack_ || !clickFallback_.isEmpty())
        status.clickSource = QString::fromUtf8(clickSourceName(clickKind));
    status.fallback = sources_.fallback();
    status.clickFallback = clickFallback_;
    return status;
}

void WaylandSession::outputsChanged()
{
    const Displays::Origin origin = Displays::primaryOrigin(outputs_->monitors());
    origin_ = { double(origin.x), double(origin.y) };
    if (PositionSource *source = sources_.current())
        source->layoutChanged();
    pointer_.wake(); // positions move with the origin
}

// The outputs and GNOME's primary flag change through two channels: pages
// hear of the list once for each change they can see.
void WaylandSession::announce()
{
    outputsChanged();
    const QJsonArray list = toJson(current());
    if (list == announced_)
        return;
    announced_ = list;
    if (onDisplaysChanged)
        onDisplaysChanged();
}

std::vector<StreamPlacement::Output> WaylandSession::layout() const
{
    std::vector<StreamPlacement::Output> outputs;
    const std::vector<MonitorRecord> monitors = outputs_->monitors();
    const std::vector<QString> names = outputs_->names();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorRecord &m = monitors[i];
        outputs.push_back({ i < names.size() ? names[i] : QString(),
            QRect(m.x, m.y, m.width, m.height), QSize(m.pixelWidth, m.pixelHeight) });
    }
    return outputs;
}

void WaylandSession::watchShell()
{
    if (shellWatch_) {
        shellWatch_->lookUp();
        return;
    }
    shellWatch_ = std::make_unique<ShellExtensionWatch>(QDBusConnection::sessionBus());
    shellWatch_->onChanged = [this] { shellChanged(); };
}

// GNOME Shell 43 and 44 take no extension the helper ships: there the
// screen cast is the way, as it always was, not a fallback to explain. A
// shell whose version cannot be read is offered, and its source says why it
// cannot serve.
void WaylandSession::shellChanged()
{
    if (const auto &facts = shellWatch_->facts()) {
        const int major = facts->shellMajor;
        shellTakes_ = major == 0 || major >= ShellExtensionSetup::firstShellVersion;
    }
    statusMaybeChanged();
}

ClickSourceKind WaylandSession::firstClicks() const
{
    const auto &facts = shellWatch_ ? shellWatch_->facts() : std::nullopt;
    // Not answered yet: the shell is what the capture tries first.
    const bool shellServes = !facts
        || ShellExtensionSetup::decide(*facts).step != ShellExtensionSetup::Step::Fallback;
    ClickSourceOffer clicks;
    clicks.forced = forcedClickSource(qgetenv("VORN_WAYLAND_CLICKS"));
    clicks.kwinPlugin = kwinPluginInstalled();
    return firstClickSource(offer(), shellServes, clicks);
}

PositionSourceOffer WaylandSession::offer() const
{
    PositionSourceOffer offer;
    offer.forced = forcedPositionSource(qgetenv("VORN_WAYLAND_POSITIONS"));
    offer.kwin = kwinOwned_;
    offer.gnomeShell = shellOwned_ && shellTakes_;
    return offer;
}

std::unique_ptr<PositionSource> WaylandSession::makeSource(PositionSourceKind kind)
{
    switch (kind) {
    case PositionSourceKind::ShellExtension:
        return std::make_unique<GnomeShellSource>(QDBusConnection::sessionBus(),
            quint32(PointerDesktop::tickIntervalNs / 1000));
    case PositionSourceKind::KWinScript:
        return std::make_unique<KWinScriptSource>(QDBusConnection::sessionBus(),
            KWinScriptSource::findScript(), [] { return kwinScriptsRestricted(readKdeglobals()); });
    case PositionSourceKind::ScreenCast:
        break;
    }
    return std::make_unique<ScreenCastSource>(
        QDBusConnection::sessionBus(), [this] { return layout(); });
}

// Its clicks go with it, a held button released once; the devices take
// over at once, before the next position source has a say.
void WaylandSession::clicksGaveWay(PositionSource &gone)
{
    if (!gone.clicks() || pointer_.clickSource() != gone.clicks())
        return;
    clicksFellBack_ = true;
    pointer_.serveClicks(capturing_ ? &pointer_.devices() : nullptr);
}

// KWin 6's clicks come from the helper's plugin, where KWin runs and the
// plugin is installed (a package made where KWin 5 runs holds none).
bool WaylandSession::kwinPluginInstalled() const
{
    return kwinOwned_ && !KWinPlugin::find(QCoreApplication::libraryPaths()).isEmpty();
}

KWinClickSource *WaylandSession::kwinClicks()
{
    if (kwinClicks_)
        return kwinClicks_.get();
    if (!kwinPluginInstalled())
        return nullptr;
    kwinClicks_ = std::make_unique<KWinClickSource>(
        QDBusConnection::sessionBus(), QCoreApplication::libraryPaths());
    kwinClicks_->onStateChanged = [this] { kwinClicksChanged(); };
    return kwinClicks_.get();
}

// A plugin that cannot serve here (made for another KWin release) gives
// way to the devices at once, for the rest of the session, and the tray
// says why.
void WaylandSession::kwinClicksChanged()
{
    if (kwinClicks_->state() != KWinClickSource::State::Unavailable)
        return;
    clicksFailed_.insert(ClickSourceKind::KWinPlugin);
    const QString why = kwinClicks_->clickStatus().unavailable;
    clickFallback_ = why;
    if (pointer_.clickSource() == kwinClicks_.get())
        chooseClicks();
    statusMaybeChanged();
}

void WaylandSession::chooseClicks()
{
    if (!capturing_)
        return;
    PositionSource *positions = sources_.current();
    ClickSourceOffer offer;
    offer.forced = forcedClickSource(qgetenv("VORN_WAYLAND_CLICKS"));
    if (positions && positions->status().unavailable.isEmpty())
        offer.positions = sources_.kind();
    offer.kwinPlugin = kwinClicks() != nullptr;
    const ClickSourceKind kind = chooseClickSource(offer, clicksFailed_);
    ClickSource *source = &pointer_.devices();
    if (kind == ClickSourceKind::ShellExtension && positions && positions->clicks())
        source = positions->clicks();
    else if (kind == ClickSourceKind::KWinPlugin)
        source = kwinClicks_.get();
    clickKind_ = source == &pointer_.devices() ? ClickSourceKind::Devices : kind;
    if (source != pointer_.clickSource())
        pointer_.serveClicks(source);
}

void WaylandSession::beginCapture()
{
    capturing_ = true;
    captured_ = true;
    clicksFellBack_ = false;
    sources_.start();
    chooseClicks();
    statusMaybeChanged();
}

void WaylandSession::endCapture()
{
    capturing_ = false;
    pointer_.serveClicks(nullptr);
    sources_.stop();
    statusMaybeChanged();
}

std::optional<CursorGeometry::Point> WaylandSession::position(bool shownOnly) const
{
    const PositionSource *source = sources_.current();
    const auto latest = source ? source->latest() : std::nullopt;
    if (!latest || (shownOnly && !latest->shown))
        return std::nullopt;
    return CursorGeometry::Point { latest->x - origin_.x, latest->y - origin_.y };
}

void WaylandSession::statusMaybeChanged()
{
    const CaptureStatus now = status();
    if (now == reported_)
        return;
    reported_ = now;
    if (onStatusChanged)
        onStatusChanged();
}

void WaylandSession::setClicks(const ClickState &clicks)
{
    clicks_ = clicks;
    statusMaybeChanged();
}
