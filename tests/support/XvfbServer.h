#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A private Xvfb on a display number that the server picks itself
// (-displayfd), so tests never collide. display() is empty if it failed.
// `moreArgs` go to Xvfb as they are, e.g. a second screen.
class XvfbServer
{
public:
    explicit XvfbServer(
        const QString &screen = QStringLiteral("3840x1080x24"), const QStringList &moreArgs = {})
    {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("Xvfb"),
            QStringList{ QStringLiteral("-displayfd"), QStringLiteral("1"),
                QStringLiteral("-screen"), QStringLiteral("0"), screen,
                QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset") }
                + moreArgs);
        QByteArray number;
        while (!number.endsWith('\n') && process_.waitForReadyRead(20000))
            number += process_.readAllStandardOutput();
        if (number.endsWith('\n'))
            display_ = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    }
    ~XvfbServer()
    {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    QString display() const { return display_; }

    // Runs an X client (xdotool, xrandr, xmodmap) against this server.
    bool run(const QString &program, const QStringList &args) const
    {
        QProcess client;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        client.setProcessEnvironment(env);
        client.start(program, args);
        return client.waitForFinished(30000) && client.exitStatus() == QProcess::NormalExit
            && client.exitCode() == 0;
    }

    // Two 1920x1080 monitors side by side, the primary on the right.
    bool twoMonitors() const
    {
        return run(QStringLiteral("xrandr"),
                   { QStringLiteral("--setmonitor"), QStringLiteral("LEFT"),
                       QStringLiteral("1920/508x1080/286+0+0"), QStringLiteral("screen") })
            && run(QStringLiteral("xrandr"),
                { QStringLiteral("--setmonitor"), QStringLiteral("*RIGHT"),
                    QStringLiteral("1920/508x1080/286+1920+0"), QStringLiteral("none") });
    }

private:
    QProcess process_;
    QString display_;
};
