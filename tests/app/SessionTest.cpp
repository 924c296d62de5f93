// The tray application over a fake desktop session, with no display server
// (Qt's offscreen platform) and real loopback pages: from a capture status
// to the tray's words and to the pages' capture messages, and capture
// started and stopped as pages track.
#include "app/AppDelegate.h"
#include "app/InstanceRegistry.h"
#include "server/Messages.h"

#include "FakeSession.h"
#include "Loopback.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

using loopback::timeout;

// A page of the web app: the messages it got, parsed.
class Page
{
public:
    explicit Page(quint16 port)
        : socket_(QStringLiteral("http://localhost:3000"))
    {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString &text) {
            messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        socket_.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !messages.empty(); }, timeout)) << "a hello";
    }
    void track(bool on)
    {
        socket_.sendTextMessage(on ? QStringLiteral(R"({"type":"track","on":true})")
                                   : QStringLiteral(R"({"type":"track","on":false})"));
    }
    // The capture messages received so far.
    std::vector<QJsonObject> captures() const
    {
        std::vector<QJsonObject> found;
        for (const QJsonObject &m : messages)
            if (m[QLatin1String("type")] == QLatin1String("capture"))
                found.push_back(m);
        return found;
    }

    std::vector<QJsonObject> messages;

private:
    QWebSocket socket_;
};

// A moment for anything still on its way over loopback.
void settle()
{
    QTest::qWait(100);
}

class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().setValue(QStringLiteral("launchedBefore"), true);
        ports = loopback::freePorts();
        delegate = std::make_unique<AppDelegate>(session, registry, ports);
        delegate->launch();
        ASSERT_TRUE(delegate->menu());
    }
    int tracking() { return delegate->server().trackingCount(); }
    bool waitTracking(int count)
    {
        return QTest::qWaitFor([&] { return tracking() == count; }, timeout);
    }
    QString row(int i) const { return delegate->menu()->actions()[i]->text(); }

    const InstanceRegistry registry{ QString() };
    FakeSession session;
    Server::Ports ports;
    std::unique_ptr<AppDelegate> delegate;
};

const QString clicksOff = QStringLiteral("Clicks are off — no mouse or touchpad was found");
const QString declined = QStringLiteral("Screen sharing was declined — allow it when asked");

TEST_F(SessionTest, CaptureFollowsTrackingPages)
{
    EXPECT_EQ(session.captureStarts, 0) << "nothing is captured before a page tracks";
    int buttonStartsAtCapture = -1;
    session.onBegin = [&] { buttonStartsAtCapture = session.pointer.buttonStarts; };
    Page first(ports[0]);
    Page second(ports[0]);
    first.track(true);
    ASSERT_TRUE(waitTracking(1));
    EXPECT_EQ(session.captureStarts, 1);
    EXPECT_TRUE(session.capturing());
    EXPECT_TRUE(delegate->pointer().isRunning());
    // Started before the source asked the desktop for its button events.
    EXPECT_EQ(buttonStartsAtCapture, 0);
    EXPECT_EQ(session.pointer.buttonStarts, 1);

    second.track(true);
    first.track(true); // again: nothing new
    ASSERT_TRUE(waitTracking(2));
    first.track(false);
    ASSERT_TRUE(waitTracking(1));
    settle();
    EXPECT_EQ(session.captureStarts, 1);
    EXPECT_EQ(session.captureStops, 0) << "one page still tracks";

    second.track(false);
    ASSERT_TRUE(waitTracking(0));
    EXPECT_FALSE(delegate->pointer().isRunning()) << "the pointer stops with the last page";
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.captureStops == 1; }, timeout));
    EXPECT_FALSE(session.capturing());


    // A page that goes away while tracking ends capture as well.
    {
        Page leaving(ports[0]);
        leaving.track(true);
        ASSERT_TRUE(waitTracking(1));
        EXPECT_EQ(session.captureStarts, 2);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.captureStops == 2; }, timeout));

    // Quitting while a page tracks leaves nothing captured.
    Page last(ports[0]);
    last.track(true);
    ASSERT_TRUE(waitTracking(1));
    delegate.reset();
    EXPECT_EQ(session.captureStops, 3);
    EXPECT_FALSE(session.capturing());
}

// A page toggling tracking as fast as it can: capture is not started and
// stopped for each toggle, the helper answers a new page at once, and
// capture ends once the page has stopped.
TEST_F(SessionTest, AFloodOfTogglesIsOneCapture)
{
    Page page(ports[0]);
    for (int i = 0; i < 500; ++i) {
        page.track(true);
        page.track(false);
    }
    page.track(true);
    ASSERT_TRUE(waitTracking(1));
    Page another(ports[0]); // its hello came
    page.track(false);
    ASSERT_TRUE(waitTracking(0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session.capturing(); }, timeout));
    // A few under load, where the toggles arrive spread out; 501 before.
    EXPECT_LE(session.captureStarts, 5);
    EXPECT_EQ(session.captureStops, session.captureStarts);
    EXPECT_FALSE(delegate->pointer().isRunning());
}

// The way a Wayland desktop answers: capture starts, the dialog is open,
// then the person allows or declines; the words follow each step.
TEST_F(SessionTest, TrayWordsFollowTheCaptureStatus)
{
    session.setStatus({ true, false, true, clicksOff, {}, {} });
    Page page(ports[0]);
    EXPECT_EQ(row(0), QStringLiteral("Connected to Vorn"));
    EXPECT_EQ(row(1), clicksOff);
    page.track(true);
    ASSERT_TRUE(waitTracking(1));

    struct Step
    {
        const char *name;
        CaptureStatus status;
        QString title, detail;
        bool rays;
    };
    const Step steps[] = {
        { "asking", { true, false, true, clicksOff, {}, {} }, QStringLiteral("Waiting for screen sharing"),
            clicksOff, false },
        { "allowed_without_clicks", { true, false, false, clicksOff, {}, {} },
            QStringLiteral("Recording moves, not clicks"), clicksOff, false },
        { "a_mouse_plugged_in", { true, true, false, QString(), {}, {} },
            QStringLiteral("Recording your clicks"), QStringLiteral("Vorn adds them in the editor"),
            true },
        { "declined", { false, true, false, declined, {}, {} }, QStringLiteral("Recording nothing"),
            declined, false },
    };
    for (const Step &step : steps) {
        session.setStatus(step.status);
        ASSERT_TRUE(delegate->shown()) << step.name;
        const StatusView &shown = *delegate->shown();
        EXPECT_EQ(row(0), step.title) << step.name;
        EXPECT_EQ(row(1), step.detail) << step.name;
        EXPECT_EQ(shown.rays, step.rays) << step.name;
        QString tooltip = QStringLiteral("Vorn Helper — ") + step.title;
        if (!step.status.problem.isEmpty())
            tooltip += u'\n' + step.status.problem;
        EXPECT_EQ(shown.tooltip, tooltip) << step.name;
    }

    page.track(false);
    ASSERT_TRUE(waitTracking(0));
    EXPECT_EQ(row(0), QStringLiteral("Connected to Vorn"));
    EXPECT_EQ(row(1), declined);
}

TEST_F(SessionTest, PagesHearOfEachChangeOnce)
{
    session.pointer.clock = 4321.5;
    session.setStatus({ true, true, true, QString(), {}, {} });
    Page watcher(ports[0]); // open, never tracking
    Page recorder(ports[0]);
    const QJsonObject hello = watcher.messages.at(0);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["now"].toDouble(), 4321500);
    EXPECT_EQ(hello["capture"].toObject(),
        (QJsonObject{
            { "positions", true }, { "clicks", true }, { "pending", true }, { "problem", "" } }));

    recorder.track(true);
    ASSERT_TRUE(waitTracking(1));
    session.setStatus({ true, true, true, QString(), {}, {} }); // told, but the same
    session.setStatus({ false, true, false, declined, {}, {} });
    session.setStatus({ false, true, false, declined, {}, {} }); // told twice: heard once
    session.setStatus({ true, true, false, QString(), {}, {} });
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.captures().size() == 2; }, timeout));
    settle();
    const std::vector<QJsonObject> want{
        Messages::capture({ false, true, false, declined, {}, {} }),
        Messages::capture({ true, true, false, QString(), {}, {} }),
    };
    EXPECT_EQ(recorder.captures(), want);
    EXPECT_EQ(watcher.captures(), want) << "every open page, tracking or not";

    // A page that comes later gets the status in its hello, and no message.
    Page late(ports[0]);
    settle();
    EXPECT_EQ(late.messages.at(0)["capture"].toObject()["pending"], false);
    EXPECT_TRUE(late.captures().empty());
}

} // namespace

int main(int argc, char *argv[])
{
    // No display server, no session bus: the tray is absent and the words
    // are read from the menu and the delegate.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QTemporaryDir runtime; // made with mode 700
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vorn-helper-test"));
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
