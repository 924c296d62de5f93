#pragma once

// The helper and two KWins on a private bus, for a source's side of KWin:
// `first` owns org.kde.KWin at the start; a restart is the name going from
// `first` to `second`. Each KWin is a fake the test serves at one path.
#include "PrivateBus.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

class TwoKWinsTest : public ::testing::Test
{
protected:
    static inline const QString kwinName = QStringLiteral("org.kde.KWin");

    // Called from SetUp(): skips where no private bus runs.
    void connect(const QString &path, QDBusVirtualObject &firstKWin, QDBusVirtualObject &secondKWin,
        QDBusConnection::VirtualObjectRegisterOption option = QDBusConnection::SingleNode)
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon to run a private bus on";
        helper = bus.connect(QStringLiteral("helper"));
        first = bus.connect(QStringLiteral("first"));
        second = bus.connect(QStringLiteral("second"));
        ASSERT_TRUE(first.registerVirtualObject(path, &firstKWin, option));
        ASSERT_TRUE(second.registerVirtualObject(path, &secondKWin, option));
        ASSERT_TRUE(first.registerService(kwinName));
    }
    // Called from TearDown(), once the source is gone.
    static void disconnect()
    {
        for (const char *name : { "helper", "first", "second" })
            QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
    }

    PrivateBus bus;
    QDBusConnection helper { QString() };
    QDBusConnection first { QString() };
    QDBusConnection second { QString() };
};
