#pragma once

#include "platform/wayland/PositionSource.h"
#include "platform/wayland/ScreenCastPortal.h"
#include "platform/wayland/StreamPlacement.h"

#include <QDBusConnection>
#include <QRect>

#include <memory>
#include <optional>
#include <vector>

class CursorStreams;

// Positions from the screen-cast portal's cursor metadata: the portal's
// session with its streams, each stream placed in the compositor's layout.
// The person is asked once (the restore token keeps the choice), and the
// desktop shows that it shares the screen for as long as this runs.
class ScreenCastSource final : public PositionSource
{
public:
    using Outputs = std::function<std::vector<StreamPlacement::Output>()>;

    // `outputs`: the compositor's outputs as they are now.
    ScreenCastSource(const QDBusConnection &bus, Outputs outputs);
    ~ScreenCastSource() override;

    void start() override;
    void stop() override;
    std::optional<Position> latest() const override;
    Status status() const override { return { access_, {} }; }
    void layoutChanged() override { place(); }

private:
    void started(const std::vector<ScreenCastPortal::Stream> &streams, const QString &token, int fd);
    void failed(ScreenCastPortal::Failure failure);
    void endStreams();
    void place();
    void setAccess(PositionAccess access);
    void moved();

    Outputs outputs_;
    ScreenCastPortal portal_;
    std::unique_ptr<CursorStreams> streams_;
    std::vector<ScreenCastPortal::Stream> cast_; // as the portal gave them
    std::vector<std::optional<QRect>> placed_; // each stream's place in the layout
    PositionAccess access_ = PositionAccess::NotAsked;
    bool running_ = false;
};
