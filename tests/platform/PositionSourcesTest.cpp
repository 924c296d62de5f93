// The session's position sources, one serving at a time, over fake sources
// that serve, or give way in their start or later.
#include "platform/wayland/PositionSources.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Kind = PositionSourceKind;

// What a fake source does when started.
enum class Does { Serve, FailInStart, FailLater };

class FakeSource final : public PositionSource
{
public:
    FakeSource(Does does, std::vector<FakeSource *> &live)
        : does_(does)
        , live_(live)
    {
        live_.push_back(this);
    }
    ~FakeSource() override { live_.erase(std::find(live_.begin(), live_.end(), this)); }

    void start() override
    {
        running = true;
        if (does_ == Does::FailInStart)
            fail();
        else if (does_ == Does::Serve)
            say({ PositionAccess::Granted, {} });
    }
    void stop() override { running = false; }
    std::optional<Position> latest() const override { return std::nullopt; }
    Status status() const override { return status_; }

    void fail() { say({ PositionAccess::Unsupported, QStringLiteral("it cannot serve") }); }

    bool running = false;

private:
    void say(const Status &status)
    {
        status_ = status;
        if (onStatusChanged)
            onStatusChanged();
    }

    Does does_;
    std::vector<FakeSource *> &live_;
    Status status_;
};

struct Fixture
{
    PositionSourceOffer offer;
    std::map<Kind, Does> does; // at the next start of each kind
    std::vector<Kind> made;
    std::vector<FakeSource *> live;
    PositionSources sources{ [this] { return offer; },
        [this](Kind kind) {
            made.push_back(kind);
            return std::make_unique<FakeSource>(does.at(kind), live);
        } };

    FakeSource *current() const { return static_cast<FakeSource *>(sources.current()); }
};

// A forced source that cannot serve and says so inside its own start: it
// is the only one tried, and the status says why, with nothing left running.
TEST(PositionSources, AForcedSourceFailingInsideItsStart)
{
    Fixture f;
    f.offer.forced = Kind::KWinScript;
    f.does = { { Kind::KWinScript, Does::FailInStart } };
    f.sources.start();
    EXPECT_EQ(f.made, (std::vector<Kind>{ Kind::KWinScript }));
    EXPECT_EQ(f.current(), nullptr);
    for (const FakeSource *source : f.live)
        EXPECT_FALSE(source->running);
    EXPECT_EQ(f.sources.access(), PositionAccess::Unsupported);
    EXPECT_EQ(f.sources.fallback(), QStringLiteral("it cannot serve"));
    f.sources.stop();
}

// Each capture tries the compositor's way first again: a source that gave
// way once (in its start or later) is not given up for the session.
TEST(PositionSources, EachCaptureTriesTheCompositorsWayAgain)
{
    const struct
    {
        const char *name;
        Does first; // the compositor's source, in the first capture
    } rows[] = {
        { "failed_inside_its_start", Does::FailInStart },
        { "failed_after_its_start", Does::FailLater },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.offer.kwin = true;
        f.does = { { Kind::KWinScript, row.first }, { Kind::ScreenCast, Does::Serve } };
        f.sources.start();
        if (row.first == Does::FailLater)
            f.current()->fail();
        EXPECT_EQ(f.made, (std::vector<Kind>{ Kind::KWinScript, Kind::ScreenCast }));
        EXPECT_EQ(f.sources.kind(), Kind::ScreenCast);
        EXPECT_EQ(f.sources.access(), PositionAccess::Granted);
        EXPECT_EQ(f.sources.fallback(), QStringLiteral("it cannot serve"));
        f.sources.stop();
        EXPECT_FALSE(f.current()->running);

        // The hiccup has passed: KWin serves the next capture, and the
        // status no longer gives a reason for a screen share.
        f.does[Kind::KWinScript] = Does::Serve;
        f.sources.start();
        EXPECT_EQ(f.made, (std::vector<Kind>{ Kind::KWinScript, Kind::ScreenCast, Kind::KWinScript }));
        EXPECT_EQ(f.sources.kind(), Kind::KWinScript);
        EXPECT_EQ(f.sources.access(), PositionAccess::Granted);
        EXPECT_TRUE(f.sources.fallback().isEmpty());
        f.sources.stop();

        // It gives way again: the screen cast stopped at the end of the
        // first capture serves again, as its portal hands on its grant.
        f.current()->fail(); // late, after the capture: nothing starts
        EXPECT_EQ(f.made.size(), 3u);
        f.does[Kind::KWinScript] = Does::FailInStart;
        f.sources.start();
        EXPECT_EQ(f.made, (std::vector<Kind>{ Kind::KWinScript, Kind::ScreenCast, Kind::KWinScript,
                              Kind::KWinScript }));
        EXPECT_EQ(f.sources.kind(), Kind::ScreenCast);
        EXPECT_TRUE(f.current()->running);
        for (const FakeSource *source : f.live)
            EXPECT_EQ(source->running, source == f.current());
        f.sources.stop();
    }
}

} // namespace
