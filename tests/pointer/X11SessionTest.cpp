#include "platform/x11/X11Session.h"
#include "XvfbServer.h"
#include "platform/linux/Uptime.h"
#include "pointer/PointerDesktop.h"
#include "pointer/PointerSource.h"
#include "pointer/PollOnlyDesktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Lets the event loop run, so the session reads what the server sent.
void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

class X11SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
        ASSERT_TRUE(xvfb.twoMonitors());
        qputenv("DISPLAY", xvfb.display().toLocal8Bit());
        QString error;
        session = X11Session::open(error);
        ASSERT_TRUE(session) << qPrintable(error);
    }

    bool x(const QString &program, const QStringList &args) { return xvfb.run(program, args); }

    XvfbServer xvfb;
    std::unique_ptr<X11Session> session;
};

TEST_F(X11SessionTest, ListsMonitorsPrimaryFirstInTheGlobalSpace)
{
    const DisplayList list = session->current();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].main);
    EXPECT_EQ(list[0].x, 0);
    EXPECT_FALSE(list[1].main);
    EXPECT_EQ(list[1].x, -1920);
    EXPECT_EQ(list[1].pixelWidth, 1920);
    EXPECT_NE(list[0].id, list[1].id);

    ASSERT_TRUE(x("xdotool", { "mousemove", "100", "200", "mousedown", "2" }));
    const PointerDesktop::State state = session->desktop().pointer();
    EXPECT_EQ(state.x, -1820);
    EXPECT_EQ(state.y, 200);
    EXPECT_EQ(state.buttons, 1u << 2);
    ASSERT_TRUE(x("xdotool", { "mouseup", "2" }));
}

TEST_F(X11SessionTest, AnnouncesEachScreenChangeOnce)
{
    int changes = 0;
    session->onDisplaysChanged = [&] { ++changes; };
    spin(200);
    ASSERT_EQ(changes, 0);

    // A new primary in the middle: positions follow at once.
    ASSERT_TRUE(x("xrandr", { "--setmonitor", "*MIDDLE", "1920/508x1080/286+960+0", "none" }));
    spin(400);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(session->origin().x, 960);
    const DisplayList list = session->current();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].x, 0);
    EXPECT_EQ(list[0].width, 1920);
    EXPECT_TRUE(list[0].main);

    ASSERT_TRUE(x("xrandr", { "--delmonitor", "MIDDLE" }));
    spin(400);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(session->current().size(), 2u);
}

TEST_F(X11SessionTest, DeliversButtonsOnlyWhileStarted)
{
    PointerDesktop &desktop = session->desktop();
    std::vector<PointerEvent> got;
    desktop.startButtonEvents([&](const PointerEvent &e) { got.push_back(e); });
    ASSERT_TRUE(
        x("xdotool", { "mousemove", "2000", "10", "click", "3", "click", "9", "click", "4" }));
    spin(300);
    ASSERT_EQ(got.size(), 4u);
    const PointerEvent::Kind kinds[] = { PointerEvent::Kind::Down, PointerEvent::Kind::Up };
    const qint64 buttons[] = { 1, 1, 4, 4 };
    const double now = Uptime::seconds() * 1000;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, kinds[i % 2]);
        EXPECT_EQ(got[i].button, buttons[i]);
        EXPECT_EQ(got[i].x, 80);
        EXPECT_EQ(got[i].y, 10);
        EXPECT_LT(std::abs(got[i].t - now), 1000) << "not on the uptime clock";
    }

    desktop.stopButtonEvents();
    got.clear();
    ASSERT_TRUE(x("xdotool", { "click", "1" }));
    spin(300);
    EXPECT_TRUE(got.empty());
}

TEST_F(X11SessionTest, TicksOnlyWhileStarted)
{
    PointerDesktop &desktop = session->desktop();
    int ticks = 0;
    desktop.startTick([&] { ++ticks; });
    spin(250);
    EXPECT_GT(ticks, 0);
    desktop.stopTick();
    const int stoppedAt = ticks;
    spin(100);
    EXPECT_EQ(ticks, stoppedAt);
}

TEST_F(X11SessionTest, TicksWhileThePointerChangesAndSleepsAtRest)
{
    PointerDesktop &desktop = session->desktop();
    int ticks = 0;
    desktop.startTick([&] { ++ticks; });
    spin(300);
    const int settled = ticks;
    spin(300);
    EXPECT_EQ(ticks, settled) << "ticks with the pointer at rest";

    // Waited for rather than timed: on a loaded machine the ticker's
    // thread may run late, but the ticks must come.
    const auto waitTicks = [&](int atLeast) {
        for (int waited = 0; ticks < atLeast && waited < 3000; waited += 10)
            spin(10);
    };
    ASSERT_TRUE(x("xdotool", { "mousemove", "500", "500" }));
    waitTicks(settled + 5);
    const int moved = ticks;
    EXPECT_GE(moved - settled, 5) << "the change and the ticks after it";
    ASSERT_TRUE(x("xdotool", { "mousedown", "1" }));
    waitTicks(moved + 1);
    EXPECT_GT(ticks, moved) << "a press";
    ASSERT_TRUE(x("xdotool", { "mouseup", "1" }));
    desktop.stopTick();
}

// Through the poll alone, each press and release is reported even when the
// release follows the press within a tick or two: the tick reports what the
// ticker compared, so none of them passes unseen between the two.
TEST_F(X11SessionTest, PollAloneSeesEveryPressAndRelease)
{
    PollOnlyDesktop pollOnly(session->desktop());
    PointerSource source(pollOnly);
    std::vector<PointerEvent::Kind> got;
    source.onEvent = [&](const PointerEvent &e) {
        if (e.kind != PointerEvent::Kind::Move)
            got.push_back(e.kind);
    };
    source.start();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(x("xdotool", { "mousemove", QString::number(100 + i), "100", "mousedown", "1" }));
        for (int waited = 0; got.size() < std::size_t(2 * i + 1) && waited < 1000; waited += 10)
            spin(10);
        ASSERT_TRUE(x("xdotool", { "mouseup", "1" }));
        for (int waited = 0; got.size() < std::size_t(2 * i + 2) && waited < 1000; waited += 10)
            spin(10);
        ASSERT_EQ(got.size(), std::size_t(2 * i + 2)) << "press " << i;
        spin(70); // beyond the window in which a repeat is taken for the same
    }
    source.stop();
}

// The pointer on another X screen of the same server has no position on
// ours: the reading says so rather than "0,0", and a click there comes
// without a position rather than with a made-up one.
TEST(X11SessionOtherScreen, PointerOnAnotherScreenIsUnknown)
{
    XvfbServer xvfb(QStringLiteral("1920x1080x24"),
        { QStringLiteral("-screen"), QStringLiteral("1"), QStringLiteral("800x600x24") });
    ASSERT_FALSE(xvfb.display().isEmpty()) << "Xvfb did not start";
    qputenv("DISPLAY", xvfb.display().toLocal8Bit()); // screen 0
    QString error;
    const std::unique_ptr<X11Session> session = X11Session::open(error);
    ASSERT_TRUE(session) << qPrintable(error);
    PointerDesktop &desktop = session->desktop();
    const auto x = [&](const QStringList &args) { return xvfb.run(QStringLiteral("xdotool"), args); };

    ASSERT_TRUE(x({ "mousemove", "50", "60", "mousedown", "1" }));
    PointerDesktop::State state = desktop.pointer();
    EXPECT_TRUE(state.known);
    EXPECT_EQ(state.x, 50);
    EXPECT_EQ(state.buttons, 1u);

    std::vector<PointerEvent> got;
    desktop.startButtonEvents([&](const PointerEvent &e) { got.push_back(e); });
    ASSERT_TRUE(x({ "mousemove", "--screen", "1", "10", "10" }));
    EXPECT_FALSE(desktop.pointer().known);
    ASSERT_TRUE(x({ "mouseup", "1", "click", "3" }));
    spin(300);
    // The buttons are still followed there, without a position.
    ASSERT_EQ(got.size(), 3u) << "clicks on the other screen";
    EXPECT_EQ(got[0].kind, PointerEvent::Kind::Up);
    EXPECT_EQ(got[0].button, 0);
    EXPECT_EQ(got[1].kind, PointerEvent::Kind::Down);
    EXPECT_EQ(got[2].kind, PointerEvent::Kind::Up);
    EXPECT_EQ(got[2].button, 1);
    for (const PointerEvent &e : got)
        EXPECT_FALSE(PointerDesktop::placed(e));
    state = desktop.pointer();
    EXPECT_FALSE(state.known);
    EXPECT_TRUE(state.buttonsKnown);
    EXPECT_EQ(state.buttons, 0u);

    ASSERT_TRUE(x({ "mousemove", "--screen", "0", "70", "80" }));
    state = desktop.pointer();
    EXPECT_TRUE(state.known);
    EXPECT_EQ(state.x, 70);
    EXPECT_EQ(state.y, 80);
    EXPECT_EQ(state.buttons, 0u);
    desktop.stopButtonEvents();
}

} // namespace
