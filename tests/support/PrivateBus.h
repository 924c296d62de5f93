#pragma once

// A D-Bus daemon of a test's own, on a socket in a temporary folder, for
// services the test plays itself.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <memory>

// address stays empty where dbus-daemon is missing or does not start.
class PrivateBus
{
public:
    PrivateBus()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        const QString config = dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QStringLiteral(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
)")
                       .arg(dir.path())
                       .toUtf8());
        file.close();
        daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file"), config, QStringLiteral("--nofork"),
                QStringLiteral("--print-address") });
        if (!daemon.waitForReadyRead(5000))
            return;
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        daemon.terminate();
        daemon.waitForFinished(2000);
    }
    QDBusConnection connect(const QString &name) const
    {
        return QDBusConnection::connectToBus(address, name);
    }

    QString address;

private:
    QTemporaryDir dir;
    QProcess daemon;
};

// A test of a client against a service the test plays: `Fake`, a
// QDBusVirtualObject made from the service's connection, answers below
// `root` as `name`. Skipped where no private bus can be run.
template <typename Fake> class PlayedServiceTest : public ::testing::Test
{
protected:
    PlayedServiceTest(QString name, QString root)
        : name_(std::move(name))
        , root_(std::move(root))
    { }
    void SetUp() override
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon to run a private bus on";
        service = bus.connect(QStringLiteral("service"));
        ASSERT_TRUE(service.isConnected());
        fake = std::make_unique<Fake>(service);
        ASSERT_TRUE(service.registerVirtualObject(root_, fake.get(), QDBusConnection::SubPath));
        ASSERT_TRUE(service.registerService(name_));
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    }

    PrivateBus bus;
    QDBusConnection service{ QString() };
    QDBusConnection client{ QString() };
    std::unique_ptr<Fake> fake;

private:
    QString name_;
    QString root_;
};
