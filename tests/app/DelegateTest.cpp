// The tray application in process, under a private X server: what the menu
// and the icon show for each state of the server, reached through real
// loopback clients.
#include "app/AppDelegate.h"
#include "app/InstanceRegistry.h"
#include "app/TrayIcons.h"
#include "app/TrayWatcher.h"
#include "platform/x11/X11Session.h"
#include "server/Messages.h"

#include "Loopback.h"

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace {

using namespace loopback;

int maxAlpha(const QImage &image)
{
    int alpha = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
    return alpha;
}

class DelegateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        x11 = X11Session::open(error);
        ASSERT_TRUE(x11) << qPrintable(error);
        QSettings().setValue(QStringLiteral("launchedBefore"), true);
        ports = freePorts();
        // The icon is made once a tray is there: wait for trayer to start.
        const TrayWatcher tray;
        ASSERT_TRUE(QTest::qWaitFor([&] { return tray.present(); }, 10000));
    }
    void launch()
    {
        delegate = std::make_unique<AppDelegate>(*x11, registry, ports);
        delegate->launch();
        ASSERT_TRUE(delegate->menu());
        ASSERT_TRUE(delegate->statusItem());
    }
    QList<QAction *> rows() const { return delegate->menu()->actions(); }

    struct Shown
    {
        QString title, detail;
        bool rays;
        double opacity;
        bool pointerRunning;
    };
    void expectShown(const Shown &want)
    {
        EXPECT_EQ(rows()[0]->text(), want.title);
        EXPECT_EQ(rows()[1]->text(), want.detail);
        EXPECT_EQ(delegate->statusItem()->toolTip(), QStringLiteral("Vorn Helper — ") + want.title);
        EXPECT_EQ(delegate->pointer().isRunning(), want.pointerRunning);
        const QImage icon = delegate->statusItem()
                                ->icon()
                                .pixmap(TrayIcons::size, TrayIcons::size)
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(icon,
            TrayIcons::draw(want.rays, want.opacity)
                .toImage()
                .convertToFormat(QImage::Format_ARGB32))
            << (want.rays ? "arrow with rays" : "arrow") << " at " << want.opacity;
        EXPECT_NEAR(maxAlpha(icon), want.opacity * 255, 1.5);
    }

    const InstanceRegistry registry{ QString() };
    std::unique_ptr<X11Session> x11;
    Server::Ports ports;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(DelegateTest, MenuRows)
{
    launch();
    const QList<QAction *> menu = rows();
    ASSERT_EQ(menu.size(), 8);
    const struct
    {
        QString title;
        bool separator, enabled;
    } want[] = {
        { QStringLiteral("Waiting for Vorn"), false, false },
        { QStringLiteral("Turn on the desktop helper in Vorn’s setup"), false, false },
        { QString(), true, true },
        { QStringLiteral("Open Vorn"), false, true },
        { QStringLiteral("Open at Login"), false, true },
        { QString(), true, true },
        { QStringLiteral("Vorn Helper ") + AppDelegate::version(), false, false },
        { QStringLiteral("Quit Vorn Helper"), false, true },
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i]->isSeparator(), want[i].separator);
        if (!want[i].separator) {
            EXPECT_EQ(menu[i]->text(), want[i].title);
            EXPECT_EQ(menu[i]->isEnabled(), want[i].enabled);
        }
    }
    EXPECT_TRUE(menu[4]->isCheckable());
    EXPECT_EQ(menu[7]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_TRUE(menu[3]->shortcut().isEmpty());
}

TEST_F(DelegateTest, StateTable)
{
    launch();
    const Shown waiting{ QStringLiteral("Waiting for Vorn"),
        QStringLiteral("Turn on the desktop helper in Vorn’s setup"), false, 0.6, false };
    const Shown connected{ QStringLiteral("Connected to Vorn"),
        QStringLiteral("Clicks are recorded while you record"), false, 1.0, false };
    const Shown tracking{ QStringLiteral("Recording your clicks"),
        QStringLiteral("Vorn adds them in the editor"), true, 1.0, true };
    {
        SCOPED_TRACE("waiting");
        expectShown(waiting);
    }
    auto page = std::make_unique<RawPeer>(ports[0]);
    page->open();
    {
        SCOPED_TRACE("connected");
        expectShown(connected);
    }
    page->send(masked(Frame::Text, R"({"type":"track","on":true})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->server().trackingCount() == 1; }, timeout));
    {
        SCOPED_TRACE("tracking");
        expectShown(tracking);
    }
    page->send(masked(Frame::Text, R"({"type":"track","on":false})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->server().trackingCount() == 0; }, timeout));
    {
        SCOPED_TRACE("tracking off, still connected");
        expectShown(connected);
    }
    page->send(masked(Frame::Text, R"({"type":"track","on":true})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->server().trackingCount() == 1; }, timeout));
    // Past the last port the server has failed; capture follows tracking alone.
    delegate->server().startListening(int(ports.size()));
    {
        SCOPED_TRACE("failed while tracking");
        expectShown({ QStringLiteral("Can’t start"),
            QStringLiteral("Another app is using Vorn’s ports"), true, 1.0, true });
    }
    page.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->server().clientCount() == 0; }, timeout));
    {
        SCOPED_TRACE("failed, last page gone");
        expectShown({ QStringLiteral("Can’t start"),
            QStringLiteral("Another app is using Vorn’s ports"), false, 0.6, false });
    }
}

TEST_F(DelegateTest, EveryPortBusyShowsCantStart)
{
    QTcpServer others[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(others[i].listen(QHostAddress::LocalHost, ports[i]));
    launch();
    expectShown({ QStringLiteral("Can’t start"),
        QStringLiteral("Another app is using Vorn’s ports"), false, 0.6, false });
}

TEST_F(DelegateTest, LoginCheckMarkFollowsTheEntry)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    launch();
    QAction *login = rows()[4];
    EXPECT_FALSE(login->isChecked());
    login->trigger();
    EXPECT_TRUE(delegate->loginItem().isEnabled());
    EXPECT_TRUE(login->isChecked());
    // Changed behind our back: the menu is current whenever it opens.
    delegate->loginItem().disable();
    emit delegate->menu()->aboutToShow();
    EXPECT_FALSE(login->isChecked());
}

TEST_F(DelegateTest, FirstLaunchOpensTheMenuOnce)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QSettings().remove(QStringLiteral("launchedBefore"));
    launch();
    EXPECT_TRUE(QSettings().value(QStringLiteral("launchedBefore")).toBool());
    EXPECT_FALSE(delegate->menu()->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->menu()->isVisible(); }, 2000));
    // A build-tree copy is no installed copy: no autostart entry.
    EXPECT_FALSE(delegate->loginItem().isEnabled());
    delegate->menu()->hide();

    delegate.reset();
    launch();
    QTest::qWait(800);
    EXPECT_FALSE(delegate->menu()->isVisible());
}

TEST_F(DelegateTest, HelloCarriesTheRealDisplays)
{
    launch();
    QWebSocket page(QStringLiteral("http://localhost:3000"));
    QSignalSpy texts(&page, &QWebSocket::textMessageReceived);
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(ports[0])));
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.count() == 1; }, timeout));
    const QJsonObject hello = QJsonDocument::fromJson(texts[0][0].toString().toUtf8()).object();
    EXPECT_EQ(hello["version"], AppDelegate::version());
    const QJsonArray displays = hello["displays"].toArray();
    ASSERT_EQ(displays.size(), 2);
    EXPECT_EQ(displays[0].toObject()["main"], true);
    EXPECT_EQ(displays[0].toObject()["x"].toDouble(), 0);
    EXPECT_EQ(displays[1].toObject()["main"], false);
    EXPECT_EQ(displays[1].toObject()["x"].toDouble(), -1920);
}

} // namespace
