#include "platform/wayland/ScreenCastSource.h"

#include "platform/wayland/CursorGeometry.h"
#include "platform/wayland/CursorStreams.h"

#include <QSettings>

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

ScreenCastSource::ScreenCastSource(const QDBusConnection &bus, Outputs outputs)
    : outputs_(std::move(outputs))
    , portal_(bus)
{
    portal_.onStarted = [this](const auto &streams, const QString &token, int fd) {
        started(streams, token, fd);
    };
    portal_.onFailed = [this](ScreenCastPortal::Failure failure) { failed(failure); };
    portal_.onRestoreToken = saveToken;
}

ScreenCastSource::~ScreenCastSource()
{
    portal_.onFailed = nullptr;
    endStreams();
}

void ScreenCastSource::start()
{
    if (running_)
        return;
    running_ = true;
    setAccess(PositionAccess::Asking);
    portal_.start(QSettings().value(tokenKey).toString());
}

void ScreenCastSource::stop()
{
    if (!running_)
        return;
    running_ = false;
    endStreams();
    if (access_ == PositionAccess::Asking)
        setAccess(PositionAccess::NotAsked);
}

void ScreenCastSource::started(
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
    streams_->onMoved = [this] { moved(); };
    streams_->onDescribed = [this] { place(); };
    // A stream that ends before it ever carried video was never started by
    // the desktop.
    streams_->onBroken = [this] {
        failed(streams_->negotiated() ? ScreenCastPortal::Failure::Broken
                                      : ScreenCastPortal::Failure::Refused);
    };
    place();
}

void ScreenCastSource::failed(ScreenCastPortal::Failure failure)
{
    endStreams();
    switch (failure) {
    case ScreenCastPortal::Failure::Declined:
        setAccess(PositionAccess::Declined);
        break;
    case ScreenCastPortal::Failure::Unsupported:
        setAccess(PositionAccess::Unsupported);
        break;
    case ScreenCastPortal::Failure::Refused:
        setAccess(PositionAccess::Refused);
        break;
    case ScreenCastPortal::Failure::Broken:
        setAccess(PositionAccess::Failed);
        break;
    }
}

void ScreenCastSource::endStreams()
{
    portal_.close();
    streams_.reset();
    cast_.clear();
    placed_.clear();
}

// Each stream's place in the layout, from what the portal, PipeWire and the
// compositor's outputs say now. Positions come only from placed streams.
void ScreenCastSource::place()
{
    if (!streams_)
        return;
    const std::vector<StreamPlacement::Output> outputs = outputs_();
    std::vector<StreamPlacement::Stream> streams;
    for (std::size_t i = 0; i < cast_.size(); ++i) {
        streams.push_back({ cast_[i].position, cast_[i].size,
            StreamPlacement::outputOfStream(
                cast_[i].mappingId, streams_->nodeName(i), outputs) });
    }
    const StreamPlacement::Placement placement = StreamPlacement::place(streams, outputs);
    placed_ = placement.streams;
    moved(); // positions move with the places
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
    setAccess(positionAccessOf(placement));
}

std::optional<PositionSource::Position> ScreenCastSource::latest() const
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
    const auto point = CursorGeometry::toGlobal(geometry, sample->x, sample->y, {});
    if (!point)
        return std::nullopt;
    return Position { point->x, point->y, sample->at };
}

void ScreenCastSource::moved()
{
    if (onMoved)
        onMoved();
}

void ScreenCastSource::setAccess(PositionAccess access)
{
    if (access_ == access)
        return;
    access_ = access;
    if (onStatusChanged)
        onStatusChanged();
}
