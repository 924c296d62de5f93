#include "platform/wayland/WaylandSession.h"

#include "platform/wayland/CursorStreams.h"
#include "platform/wayland/WaylandOutputs.h"

#include <QSettings>
#include <QTimer>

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
{
    outputsChanged();
    announced_ = toJson(current());
    outputs_->onChanged = [this] { announce(); };
    gnome_.onChanged = [this] {
        outputs_->setPrimaryName(gnome_.primary());
        announce();
    };
    pointer_.position = [this] { return position(); };
    pointer_.onCapture = [this](bool on) { capture(on); };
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
    pointer_.onCapture = nullptr;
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

void WaylandSession::capture(bool on)
{
    if (!on) {
        endStreams();
        if (positions_ == PositionAccess::Asking)
            setPositions(PositionAccess::NotAsked);
        return;
    }
    setPositions(PositionAccess::Asking);
    portal_.start(QSettings().value(tokenKey).toString());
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
    placed_ = streams;
    // Some portals give no position: such a stream shows the monitor of
    // its size, taken in the layout's order.
    const std::vector<MonitorRecord> monitors = outputs_->monitors();
    std::vector<bool> taken(monitors.size(), false);
    for (auto &stream : placed_) {
        if (stream.position)
            continue;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (!taken[i] && monitors[i].width == stream.size.width()
                && monitors[i].height == stream.size.height()) {
                taken[i] = true;
                stream.position = QPoint(monitors[i].x, monitors[i].y);
                break;
            }
        }
    }
    // Torn down outside PipeWire's own callback. A stream that ends before
    // it ever carried video was never started by the desktop.
    streams_->onBroken = [this, which = streams_.get()] {
        QTimer::singleShot(0, &portal_, [this, which] {
            if (streams_.get() == which)
                failed(which->negotiated() ? ScreenCastPortal::Failure::Broken
                                           : ScreenCastPortal::Failure::Refused);
        });
    };
    setPositions(PositionAccess::Granted);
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
    placed_.clear();
}

std::optional<CursorGeometry::Point> WaylandSession::position() const
{
    if (!streams_)
        return std::nullopt;
    const auto sample = streams_->latest();
    if (!sample || sample->stream >= placed_.size())
        return std::nullopt;
    const ScreenCastPortal::Stream &placed = placed_[sample->stream];
    if (!placed.position)
        return std::nullopt;
    CursorGeometry::Stream geometry;
    geometry.x = placed.position->x();
    geometry.y = placed.position->y();
    geometry.width = placed.size.width();
    geometry.height = placed.size.height();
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
