// The autostart entry and the registry of running copies, on private
// folders of their own.
#include "app/InstanceRegistry.h"
#include "app/LoginItem.h"
#include "app/StatusView.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(LoginItem, EntryFollowsEnableAndDisable)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const LoginItem item(
        QStringLiteral("vorn-test"), QStringLiteral("/opt/Vorn Helper/vorn-helper"));
    EXPECT_EQ(item.path(), config.path() + QStringLiteral("/autostart/vorn-test.desktop"));
    EXPECT_FALSE(item.isEnabled());

    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.isEnabled());
    QFile entry(item.path());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Vorn Helper/vorn-helper\"\n"));
    entry.close();

    ASSERT_TRUE(item.disable());
    EXPECT_FALSE(QFile::exists(item.path()));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_TRUE(item.disable()); // nothing to remove is no failure
}

TEST(LoginItem, HiddenEntryIsOff)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const LoginItem item(QStringLiteral("vorn-test"), QStringLiteral("/usr/bin/vorn-helper"));
    QDir().mkpath(item.folder());
    QFile entry(item.path());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nExec=/usr/bin/vorn-helper\nHidden=true\n");
    entry.close();
    EXPECT_FALSE(item.isEnabled());
    // Switching it on replaces the hidden entry with ours.
    ASSERT_TRUE(item.enable());
    EXPECT_TRUE(item.isEnabled());
}

TEST(LoginItem, UnwritableFolderIsReported)
{
    QTemporaryDir config;
    QFile blocker(config.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const LoginItem item(QStringLiteral("vorn-test"), QStringLiteral("/usr/bin/vorn-helper"));
    EXPECT_FALSE(item.enable());
    EXPECT_FALSE(item.isEnabled());
}

TEST(LoginItem, ExecQuoting)
{
    const struct
    {
        const char *path;
        const char *quoted;
    } rows[] = {
        { "/usr/bin/vorn-helper", R"("/usr/bin/vorn-helper")" },
        { "/home/a b/vorn-helper", R"("/home/a b/vorn-helper")" },
        { R"(/x/"q"/$HOME/`id`/back\slash)", R"("/x/\"q\"/\$HOME/\`id\`/back\\slash")" },
        { "/x/100%/v", R"("/x/100%%/v")" },
    };
    for (const auto &row : rows)
        EXPECT_EQ(desktopExecQuoted(QString::fromUtf8(row.path)), QString::fromUtf8(row.quoted))
            << row.path;
}

// Another process joins the registry and waits; returns its pid.
pid_t otherCopy(const QString &appId)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const InstanceRegistry registry(appId);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return pid;
}

TEST(InstanceRegistry, SeesARunningCopyButNotOneThatWasKilled)
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

    EXPECT_FALSE(InstanceRegistry(QStringLiteral("vorn-test")).othersRunning());
    const pid_t other = otherCopy(QStringLiteral("vorn-test"));
    EXPECT_TRUE(InstanceRegistry(QStringLiteral("vorn-test")).othersRunning());
    // A build without an application id never counts others.
    EXPECT_FALSE(InstanceRegistry(QString()).othersRunning());
    // Nor does another application's registry.
    EXPECT_FALSE(InstanceRegistry(QStringLiteral("other-app")).othersRunning());

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_FALSE(InstanceRegistry(QStringLiteral("vorn-test")).othersRunning());
    // Nothing is left of either copy.
    EXPECT_TRUE(QDir(runtime.path() + QStringLiteral("/vorn-test"))
                    .entryList({ QStringLiteral("copy-*") }, QDir::Files)
                    .isEmpty());
}

} // namespace

TEST(StatusView, WhatTheDesktopCannotShowTakesTheDetailLine)
{
    CaptureStatus blind;
    blind.positions = false;
    blind.problem = QStringLiteral("The pointer can’t be seen");
    struct Row
    {
        const char *name;
        bool failed;
        int tracking;
        int connected;
        bool showsProblem;
    };
    const Row rows[] = {
        { "waiting", false, 0, 0, true },
        { "connected", false, 0, 1, true },
        { "tracking", false, 1, 1, true },
        { "ports_busy_says_that_instead", true, 0, 0, false },
    };
    for (const Row &row : rows) {
        const StatusView seen = statusView(row.failed, row.tracking, row.connected);
        const StatusView view = statusView(row.failed, row.tracking, row.connected, blind);
        EXPECT_EQ(view.title, seen.title) << row.name;
        EXPECT_EQ(view.detail == blind.problem, row.showsProblem) << row.name;
        EXPECT_EQ(view.tooltip.contains(blind.problem), row.showsProblem) << row.name;
        EXPECT_EQ(view.rays, seen.rays) << row.name;
    }
}
