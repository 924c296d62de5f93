#include "platform/wayland/WaylandSession.h"

#include "platform/wayland/CursorStreams.h"
#include "platform/wayland/StreamPlacement.h"
#include "platform/wayland/WaylandOutputs.h"
#include "platform/wayland/X11Sessions.h"

#include <QSettings>

#include <wayland-client.h>

#include <cstdio>

namespace {
const QString tokenKey = QStringLiteral("screenCastRestoreToken");

// Each Start hands out a new token; the old one may not work again.
void saveToken(const QString &token)
{
    if (token.isEmpty())
        return;
    QSettings settings;
    settings.setValue(tokenKey, token);
    settings.sync();
}
} // namespace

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
    , portal_(QDBusConnection::sessionBus())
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
    pointer_.position = [this] { return position(); };
    pointer_.positionTime = [this] {
        const auto sample = streams_ ? streams_->latest() : std::nullopt;
        return sample ? sample->at : 0.0;
    };
    pointer_.onClickAccess = [this](ClickAccess access) { setClicks(access); };
    clicks_ = pointer_.clickAccess();
    login_.onActiveChanged = [this](bool active) { pointer_.setSessionActive(active); };
    portal_.onStarted = [this](const auto &streams, const QString &token, int fd) {
        started(streams, token, fd);
    };
    portal_.onFailed = [this](ScreenCastPortal::Failure failure) { failed(failure); };
    portal_.onRestoreToken = saveToken;
}

WaylandSession::~WaylandSession()
{
    pointer_.onClickAccess = nullptr;
    login_.onActiveChanged = nullptr;
    portal_.onFailed = nullptr;
    endStreams();
}

DisplayList WaylandSession::current()
{
    return Displays::fromMonitors(outputs_->monitors());
}

void WaylandSession::outputsChanged()
{
    const Displays::Origin origin = Displays::primaryOrigin(outputs_->monitors());
    origin_ = { double(origin.x), double(origin.y) };
    place();
}

// Each stream's place in the layout, from what the portal, PipeWire and the
// compositor's outputs say now. Positions come only from placed streams.
void WaylandSession::place()
{
    if (!streams_)
        return;
    std::vector<StreamPlacement::Output> outputs;
    const std::vector<MonitorRecord> monitors = outputs_->monitors();
    const std::vector<QString> names = outputs_->names();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const MonitorRecord &m = monitors[i];
        outputs.push_back({ i < names.size() ? names[i] : QString(),
            QRect(m.x, m.y, m.width, m.height), QSize(m.pixelWidth, m.pixelHeight) });
    }
    std::vector<StreamPlacement::Stream> streams;
    for (std::size_t i = 0; i < cast_.size(); ++i) {
        streams.push_back({ cast_[i].position, cast_[i].size,
            StreamPlacement::outputOfStream(
                cast_[i].mappingId, streams_->nodeName(i), outputs) });
    }
    const StreamPlacement::Placement placement = StreamPlacement::place(streams, outputs);
    placed_ = placement.streams;
    streams_->setCoversDesktop(placement.complete);
    pointer_.wake(); // positions move with the places and the origin
    if (!streams_->settled())
        return; // a node's name may still place a stream
    if (!placement.complete) {
        // The stored choice leaves part of the desktop out: next time the
        // portal asks again instead of restoring it.
        QSettings settings;
        if (settings.contains(tokenKey)) {
            settings.remove(tokenKey);
            settings.sync();
        }
    }
    setPositions(positionAccessOf(placement));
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

void WaylandSession::beginCapture()
{
    pointer_.openDevices();
    setPositions(PositionAccess::Asking);
    portal_.start(QSettings().value(tokenKey).toString());
}

void WaylandSession::endCapture()
{
    endStreams();
    pointer_.closeDevices();
    if (positions_ == PositionAccess::Asking)
        setPositions(PositionAccess::NotAsked);
}

void WaylandSession::started(
    const std::vector<ScreenCastPortal::Stream> &streams, const QString &token, int fd)
{
    saveToken(token);
    std::vector<quint32> nodes;
    for (const auto &stream : streams)
        nodes.push_back(stream.node);
    QString error;
    streams_ = CursorStreams::open(fd, nodes, error);
    if (!streams_) {
        std::fprintf(stderr, "vorn-helper: %s\n", qUtf8Printable(error));
        failed(ScreenCastPortal::Failure::Broken);
        return;
    }
    cast_ = streams;
    streams_->onMoved = [this] { pointer_.wake(); };
    streams_->onDescribed = [this] { place(); };
    // A stream that ends before it ever carried video was never started by
    // the desktop.
    streams_->onBroken = [this] {
        failed(streams_->negotiated() ? ScreenCastPortal::Failure::Broken
                                      : ScreenCastPortal::Failure::Refused);
    };
    place();
}

void WaylandSession::failed(ScreenCastPortal::Failure failure)
{
    endStreams();
    switch (failure) {
    case ScreenCastPortal::Failure::Declined:
        setPositions(PositionAccess::Declined);
        break;
    case ScreenCastPortal::Failure::Unsupported:
        setPositions(PositionAccess::Unsupported);
        break;
    case ScreenCastPortal::Failure::Refused:
        setPositions(PositionAccess::Refused);
        break;
    case ScreenCastPortal::Failure::Broken:
        setPositions(PositionAccess::Failed);
        break;
    }
}

void WaylandSession::endStreams()
{
    portal_.close();
    streams_.reset();
    cast_.clear();
    placed_.clear();
}

std::optional<CursorGeometry::Point> WaylandSession::position() const
{
    if (!streams_)
        return std::nullopt;
    const auto sample = streams_->latest();
    if (!sample || sample->stream >= placed_.size() || !placed_[sample->stream])
        return std::nullopt;
    const QRect &placed = *placed_[sample->stream];
    CursorGeometry::Stream geometry;
    geometry.x = placed.x();
    geometry.y = placed.y();
    geometry.width = placed.width();
    geometry.height = placed.height();
    geometry.pixelWidth = streams_->pixelWidth(sample->stream);
    geometry.pixelHeight = streams_->pixelHeight(sample->stream);
    return CursorGeometry::toGlobal(geometry, sample->x, sample->y, origin_);
}

template <typename Access>
void WaylandSession::setAccess(Access &field, Access access)
{
    if (field == access)
        return;
    const CaptureStatus before = status();
    field = access;
    if (status() != before && onStatusChanged)
        onStatusChanged();
}

void WaylandSession::setPositions(PositionAccess access)
{
    setAccess(positions_, access);
}

void WaylandSession::setClicks(ClickAccess access)
{
    setAccess(clicks_, access);
}
