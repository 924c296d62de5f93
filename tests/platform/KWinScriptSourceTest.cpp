// The helper's side of its KWin script against a KWin the test plays on a
// private bus: a KWin that restarts (a new connection takes org.kde.KWin)
// gets the script again and is heard, the old one no longer; one that does
// not come back leaves a source that cannot serve. The script itself runs in
// a real KWin in kwin_positions_test.py.
#include "platform/wayland/kwin/KWinScriptSource.h"

#include "TwoKWins.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

namespace {

class FakeKWin : public QDBusVirtualObject
{
public:
    int loads = 0;
    int runs = 0;

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString member = message.member();
        if (member == QLatin1String("loadScript")) {
            connection.send(message.createReply(++loads));
        } else if (member == QLatin1String("unloadScript")) {
            connection.send(message.createReply(true));
        } else if (member == QLatin1String("run") && message.path().startsWith(QLatin1String("/Scripting/Script"))) {
            ++runs;
            connection.send(message.createReply());
        } else {
            connection.send(message.createErrorReply(QDBusError::UnknownObject, message.path()));
        }
        return true;
    }
};

class KWinScriptSourceTest : public TwoKWinsTest
{
protected:
    void SetUp() override
    {
        connect(QStringLiteral("/Scripting"), firstKWin, secondKWin, QDBusConnection::SubPath);
    }
    void TearDown() override
    {
        source.reset();
        disconnect();
    }

    // The script's report of the pointer, from `kwin`'s connection.
    static void report(const QDBusConnection &kwin, double x, double y)
    {
        QDBusMessage moved = QDBusMessage::createMethodCall(QStringLiteral("example.vorn.Helper"),
            QStringLiteral("/example/vorn/Helper/KWin"), QStringLiteral("example.vorn.Helper.KWinPointer"),
            QStringLiteral("Moved"));
        moved << x << y;
        kwin.asyncCall(moved);
    }
    bool at(double x, double y) const
    {
        const auto latest = source->latest();
        return latest && latest->x == x && latest->y == y;
    }

    FakeKWin firstKWin;
    FakeKWin secondKWin;
    std::unique_ptr<KWinScriptSource> source;
};

TEST_F(KWinScriptSourceTest, ARestartedKWinGetsTheScriptAgain)
{
    source = std::make_unique<KWinScriptSource>(helper, QStringLiteral("/nowhere/script.js"), nullptr);
    source->start();
    ASSERT_TRUE(waitFor([&] { return firstKWin.runs == 1; }));
    report(first, 10, 20);
    ASSERT_TRUE(waitFor([&] { return at(10, 20); }));
    EXPECT_EQ(source->status().access, PositionAccess::Granted);

    // KWin restarts: its name goes and a new connection takes it.
    ASSERT_TRUE(first.unregisterService(kwinName));
    ASSERT_TRUE(waitFor([&] { return !source->latest(); }));
    EXPECT_EQ(source->status().access, PositionAccess::Asking);
    ASSERT_TRUE(second.registerService(kwinName));
    ASSERT_TRUE(waitFor([&] { return secondKWin.runs == 1; }));
    report(first, 11, 21); // the old KWin is no longer heard
    report(second, 30, 40);
    ASSERT_TRUE(waitFor([&] { return at(30, 40); }));
    EXPECT_EQ(source->status(), (PositionSource::Status { PositionAccess::Granted, {} }));

    // KWin stops and nothing takes its place: the source cannot serve.
    ASSERT_TRUE(second.unregisterService(kwinName));
    ASSERT_TRUE(waitFor([&] { return !source->status().unavailable.isEmpty(); },
        KWinScriptSource::firstReportTimeoutMs + 2000));
    EXPECT_EQ(source->status().unavailable, QStringLiteral("KWin restarted, and its script didn’t report again"));
    EXPECT_FALSE(source->latest());
}

} // namespace
