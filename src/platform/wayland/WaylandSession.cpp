#include "platform/wayland/WaylandSession.h"

#include "platform/wayland/ScreenCastSource.h"
#include "platform/wayland/WaylandOutputs.h"
#include "platform/wayland/X11Sessions.h"
#include "platform/wayland/gnome/GnomeShellSource.h"
#include "platform/wayland/gnome/ShellExtensionSetup.h"
#include "platform/wayland/kwin/KWinClickSource.h"
#include "platform/wayland/kwin/KWinPlugin.h"
#include "platform/wayland/kwin/KWinScriptSource.h"
#include "platform/wayland/kwin/KdeRestrictions.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

#include <wayland-client.h>

#include <cstdio>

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
    pointer_.positionTime = [this] {
        const auto latest = source_ ? source_->latest() : std::nullopt;
        return latest ? latest->at : 0.0;
    };
    pointer_.onClickAccess = [this](const ClickState &clicks) { setClicks(clicks); };
    clicks_ = pointer_.clickAccess();
    login_.onActiveChanged = [this](bool active) { pointer_.setSessionActive(active); };
    // Only KWin's name matters here: the whole offer would also ask GNOME
    // Shell its version, a round trip start-up need not wait for.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (bus && bus->isServiceRegistered(QStringLiteral("org.kde.KWin"))) {
        KWinScriptSource::unloadLeftover(QDBusConnection::sessionBus());
        KWinClickSource::unloadLeftover(QDBusConnection::sessionBus());
    }
}

WaylandSession::~WaylandSession()
{
    pointer_.onClickAccess = nullptr;
    login_.onActiveChanged = nullptr;
    if (kwinClicks_) {
        pointer_.serveClicks(nullptr);
        kwinClicks_->onStateChanged = nullptr;
        kwinClicks_.reset(); // unloads the plugin, waiting for it before exit
    }
    if (source_) {
        source_->onStatusChanged = nullptr;
        source_->onMoved = nullptr;
        source_.reset(); // stops it, waiting for what must be done before exit
    }
}

DisplayList WaylandSession::current()
{
    return Displays::fromMonitors(outputs_->monitors());
}

CaptureStatus WaylandSession::status() const
{
    CaptureStatus status = captureStatus(positions_, clicks_, x11Session_);
    status.source = QString::fromUtf8(positionSourceName(kind_));
    if (clickKind_ != ClickSourceKind::Devices || clicksFellBack_ || !clickFallback_.isEmpty())
        status.clickSource = QString::fromUtf8(clickSourceName(clickKind_));
    status.fallback = fallback_;
    status.clickFallback = clickFallback_;
    return status;
}

void WaylandSession::outputsChanged()
{
    const Displays::Origin origin = Displays::primaryOrigin(outputs_->monitors());
    origin_ = { double(origin.x), double(origin.y) };
    if (source_)
        source_->layoutChanged();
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

// GNOME Shell 43 and 44 take no extension the helper ships: there the
// screen cast is the way, as it always was, not a fallback to explain. A
// shell whose version cannot be read is offered, and its source says why it
// cannot serve.
static bool shellTakesTheExtension()
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"),
        QStringLiteral("/org/gnome/Shell"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get << QStringLiteral("org.gnome.Shell") << QStringLiteral("ShellVersion");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return true;
    const QString version = reply.arguments().first().value<QDBusVariant>().variant().toString();
    const int major = version.section(QLatin1Char('.'), 0, 0).toInt();
    return major == 0 || major >= ShellExtensionSetup::firstShellVersion;
}

PositionSourceOffer WaylandSession::offer() const
{
    PositionSourceOffer offer;
    offer.forced = forcedPositionSource(qgetenv("VORN_WAYLAND_POSITIONS"));
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (bus) {
        offer.kwin = bus->isServiceRegistered(QStringLiteral("org.kde.KWin"));
        offer.gnomeShell = bus->isServiceRegistered(QStringLiteral("org.gnome.Shell"))
            && shellTakesTheExtension();
    }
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

bool WaylandSession::startSource()
{
    const PositionSourceOffer offered = offer();
    for (;;) {
        const auto kind = choosePositionSource(offered, failed_);
        if (!kind)
            return false;
        // The source stopped when the last capture ended serves again: the
        // screen cast's portal hands the grant of a setup still winding
        // down to its next start, which a new portal could not.
        if (source_ && kind_ == *kind)
            break;
        kind_ = *kind;
        source_ = makeSource(kind_);
        if (source_)
            break;
        failed_.insert(kind_);
    }
    source_->onMoved = [this] { pointer_.wake(); };
    source_->onStatusChanged = [this] { sourceStatusChanged(); };
    source_->start();
    sourceStatusChanged();
    return true;
}

// A source that cannot serve here gives way to the next, once per session:
// a compositor does not gain scripting between two recordings.
void WaylandSession::sourceStatusChanged()
{
    const PositionSource::Status now = source_->status();
    if (!now.unavailable.isEmpty()) {
        std::fprintf(stderr, "vorn-helper: pointer positions not from %s: %s\n",
            positionSourceName(kind_), qUtf8Printable(now.unavailable));
        failed_.insert(kind_);
        std::unique_ptr<PositionSource> gone = std::move(source_);
        gone->onStatusChanged = nullptr;
        gone->onMoved = nullptr;
        // Its clicks go with it, a held button released once; the devices
        // take over at once, before the next position source has a say.
        if (gone->clicks() && pointer_.clickSource() == gone->clicks()) {
            clicksFellBack_ = true;
            pointer_.serveClicks(capturing_ ? &pointer_.devices() : nullptr);
        }
        gone->stop();
        // Said before the next source starts, which may fail in turn and
        // say why itself.
        changeStatus([&] { fallback_ = now.unavailable; });
        if (!capturing_)
            return; // the next capture starts the next source
        if (!startSource())
            changeStatus([&] { positions_ = now.access; });
        chooseClicks();
        return;
    }
    changeStatus([&] { positions_ = now.access; });
}

// KWin 6's clicks come from the helper's plugin, where KWin runs and the
// plugin is installed (a package made where KWin 5 runs holds none).
KWinClickSource *WaylandSession::kwinClicks()
{
    if (kwinClicks_)
        return kwinClicks_.get();
    const QStringList folders = QCoreApplication::libraryPaths();
    if (KWinPlugin::find(folders).isEmpty())
        return nullptr;
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus || !bus->isServiceRegistered(QStringLiteral("org.kde.KWin")))
        return nullptr;
    kwinClicks_ = std::make_unique<KWinClickSource>(QDBusConnection::sessionBus(), folders);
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
    changeStatus([&] { clickFallback_ = why; });
    if (pointer_.clickSource() == kwinClicks_.get())
        chooseClicks();
}

void WaylandSession::chooseClicks()
{
    if (!capturing_)
        return;
    ClickSourceOffer offer;
    offer.forced = forcedClickSource(qgetenv("VORN_WAYLAND_CLICKS"));
    if (source_ && source_->status().unavailable.isEmpty())
        offer.positions = kind_;
    offer.kwinPlugin = kwinClicks() != nullptr;
    const ClickSourceKind kind = chooseClickSource(offer, clicksFailed_);
    ClickSource *source = &pointer_.devices();
    if (kind == ClickSourceKind::ShellExtension && source_ && source_->clicks())
        source = source_->clicks();
    else if (kind == ClickSourceKind::KWinPlugin)
        source = kwinClicks_.get();
    changeStatus([&] {
        clickKind_ = source == &pointer_.devices() ? ClickSourceKind::Devices : kind;
        pointer_.serveClicks(source);
    });
}

void WaylandSession::beginCapture()
{
    capturing_ = true;
    if (!startSource())
        changeStatus([&] { positions_ = PositionAccess::Unsupported; });
    chooseClicks();
}

void WaylandSession::endCapture()
{
    capturing_ = false;
    changeStatus([&] {
        pointer_.serveClicks(nullptr);
        if (source_) {
            source_->stop();
            positions_ = source_->status().access;
        }
        if (positions_ == PositionAccess::Asking)
            positions_ = PositionAccess::NotAsked;
    });
}

std::optional<CursorGeometry::Point> WaylandSession::position(bool shownOnly) const
{
    const auto latest = source_ ? source_->latest() : std::nullopt;
    if (!latest || (shownOnly && !latest->shown))
        return std::nullopt;
    return CursorGeometry::Point { latest->x - origin_.x, latest->y - origin_.y };
}

void WaylandSession::changeStatus(const std::function<void()> &change)
{
    const CaptureStatus before = status();
    change();
    if (status() != before && onStatusChanged)
        onStatusChanged();
}

void WaylandSession::setClicks(const ClickState &clicks)
{
    changeStatus([&] { clicks_ = clicks; });
}
