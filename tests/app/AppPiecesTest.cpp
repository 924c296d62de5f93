// The autostart entry and the registry of running copies, on private
// folders of their own.
#include "app/CommandLine.h"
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

TEST(LoginItem, HiddenOrSwitchedOffEntryIsOff)
{
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const LoginItem item(QStringLiteral("vorn-test"), QStringLiteral("/usr/bin/vorn-helper"));
    QDir().mkpath(item.folder());
    const struct
    {
        const char *name;
        const char *lines;
        bool on;
    } rows[] = {
        { "plain", "", true },
        { "hidden", "Hidden=true\n", false },
        { "hidden_with_spaces", "Hidden = true\n", false },
        { "hidden_false", "Hidden=false\n", true },
        { "gnome_switched_off", "X-GNOME-Autostart-enabled=false\n", false },
        { "gnome_switched_off_spaced", "  X-GNOME-Autostart-enabled =  false  \n", false },
        { "gnome_on", "X-GNOME-Autostart-enabled=true\n", true },
        { "commented_out", "#Hidden=true\n", true },
        { "other_group", "[Desktop Action quit]\nHidden=true\n", true },
    };
    for (const auto &row : rows) {
        QFile entry(item.path());
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(QByteArray("[Desktop Entry]\nType=Application\nExec=/usr/bin/vorn-helper\n")
            + row.lines);
        entry.close();
        EXPECT_EQ(item.isEnabled(), row.on) << row.name;
    }
    // Switching it on replaces the entry that was off with ours.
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

// How a reader takes an Exec value apart: string escapes first, then the
// quoting of the one argument.
QString execArgument(const QString &value)
{
    QString unescaped;
    for (int i = 0; i < value.size(); ++i) {
        QChar c = value[i];
        if (c == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            c = next == u'n' ? QChar(u'\n')
                : next == u't' ? QChar(u'\t')
                : next == u'r' ? QChar(u'\r')
                : next == u's' ? QChar(u' ')
                               : next;
        }
        unescaped += c;
    }
    if (!unescaped.startsWith(u'"') || !unescaped.endsWith(u'"') || unescaped.size() < 2)
        return QStringLiteral("<not one quoted argument>");
    QString argument;
    for (int i = 1; i < unescaped.size() - 1; ++i) {
        QChar c = unescaped[i];
        if (c == u'"' || c == u'`' || c == u'$')
            return QStringLiteral("<unescaped reserved character>");
        if (c == u'\\')
            c = unescaped[++i];
        else if (c == u'%')
            ++i; // %% is a literal percent sign
        argument += c;
    }
    return argument;
}

TEST(LoginItem, ExecQuoting)
{
    const struct
    {
        const char *name;
        const char *path;
        const char *value; // as written in the file
    } rows[] = {
        { "plain", "/usr/bin/vorn-helper", R"("/usr/bin/vorn-helper")" },
        { "space", "/home/a b/vorn-helper", R"("/home/a b/vorn-helper")" },
        { "double_quote", R"(/x/"q"/v)", R"("/x/\\"q\\"/v")" },
        { "backtick", "/x/`id`/v", R"("/x/\\`id\\`/v")" },
        { "dollar", "/x/$HOME/v", R"("/x/\\$HOME/v")" },
        { "backslash", R"(/x/back\slash/v)", R"("/x/back\\\\slash/v")" },
        { "percent", "/x/100%/v", R"("/x/100%%/v")" },
        { "newline", "/x/a\nb/v", R"("/x/a\nb/v")" },
        { "all_of_them", R"(/o p/"`$\%/v)", R"("/o p/\\"\\`\\$\\\\%%/v")" },
    };
    for (const auto &row : rows) {
        const QString path = QString::fromUtf8(row.path);
        const QString value = desktopExecQuoted(path);
        EXPECT_EQ(value, QString::fromUtf8(row.value)) << row.name;
        EXPECT_EQ(execArgument(value), path) << row.name;
    }
}

// Another process joins the registry and waits; returns its pid.
pid_t otherCopy(const QString &appId, bool ignoresTerm = false)
{
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignoresTerm)
            ::signal(SIGTERM, SIG_IGN);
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

TEST(InstanceRegistry, QuitEndsTheRunningCopies)
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString id = QStringLiteral("vorn-test");

    EXPECT_EQ(InstanceRegistry::quitRunningCopies(id), 0);
    const pid_t other = otherCopy(id);
    EXPECT_EQ(InstanceRegistry::runningCopies(id), std::vector<pid_t>{ other });
    EXPECT_EQ(InstanceRegistry::quitRunningCopies(id), 1);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(InstanceRegistry::runningCopies(id).empty());

    // One that will not end is reported once the wait is over.
    const pid_t stubborn = otherCopy(id, true);
    EXPECT_EQ(InstanceRegistry::quitRunningCopies(id, 300), -1);
    ::kill(stubborn, SIGKILL);
    ::waitpid(stubborn, nullptr, 0);
    EXPECT_EQ(InstanceRegistry::quitRunningCopies(id), 0);
}

TEST(CommandLine, Commands)
{
    const struct
    {
        const char *name;
        QStringList arguments;
        Command command;
    } rows[] = {
        { "none", {}, Command::Tray },
        { "unknown_ignored", { QStringLiteral("--frobnicate") }, Command::Tray },
        { "qt_option_left_alone", { QStringLiteral("-platform"), QStringLiteral("xcb") },
            Command::Tray },
        { "events", { QStringLiteral("--events") }, Command::Events },
        { "help", { QStringLiteral("--help") }, Command::Help },
        { "short_help", { QStringLiteral("-h") }, Command::Help },
        { "version", { QStringLiteral("--version") }, Command::Version },
        { "quit", { QStringLiteral("--quit") }, Command::Quit },
        { "help_wins", { QStringLiteral("--quit"), QStringLiteral("--help") }, Command::Help },
        { "quit_before_events", { QStringLiteral("--events"), QStringLiteral("--quit") },
            Command::Quit },
    };
    for (const auto &row : rows)
        EXPECT_EQ(int(parseCommandLine(row.arguments)), int(row.command)) << row.name;
}

TEST(CommandLine, UsageNamesPortsAndFiles)
{
    const QString text = usageText({ 47821, 47822, 47823 }, QStringLiteral("vorn-helper"));
    for (const char *part : { "47821, 47822, 47823", "--events", "--quit", "--version",
             "autostart/vorn-helper.desktop", "vorn-helper.conf", "$XDG_RUNTIME_DIR/vorn-helper/" })
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part;
    // Without an application id no copy is registered, so none is listed.
    EXPECT_FALSE(usageText({ 1 }, QString()).contains(QStringLiteral("XDG_RUNTIME_DIR")));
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
        const StatusView view = statusView(row.failed, row.tracking, row.connected, blind);
        EXPECT_EQ(view.detail == blind.problem, row.showsProblem) << row.name;
        EXPECT_EQ(view.tooltip.contains(blind.problem), row.showsProblem) << row.name;
    }
}

// Each mouse or touchpad whose clicks are not read is named with why, while
// others are read too; a problem of the whole capture is said instead.
TEST(StatusView, NamesEachPointerNotReadAndWhy)
{
    using Reason = UnreadPointer::Reason;
    const UnreadPointer receiver{ QStringLiteral("Wireless Receiver"), Reason::Types };
    const UnreadPointer pad{ QStringLiteral("Keyboard Pad"), Reason::Types };
    const UnreadPointer broken{ QStringLiteral("Broken Mouse"), Reason::OpenFailed };
    const UnreadPointer spare{ QStringLiteral("Spare Mouse"), Reason::NoPermission };
    const UnreadPointer old{ QStringLiteral("Old Ball"), Reason::NoPermission };
    const UnreadPointer stick{ QStringLiteral("Stick"), Reason::NoPermission };
    const QString command = QStringLiteral("sudo udevadm trigger");
    const QString declined = QStringLiteral("Screen sharing was declined, so the pointer can’t "
                                            "be seen — allow it when asked");
    struct Row
    {
        const char *name;
        bool clicks; // others are read
        std::vector<UnreadPointer> unread;
        QString command;
        QString problem;
        const char *detail;
        const char *title;
    };
    const Row rows[] = {
        { "a_mouse_that_types_beside_one_read", true, { receiver }, {}, {},
            "Some clicks aren’t read — “Wireless Receiver” also types, so it’s never read",
            "Recording your clicks" },
        { "only_pointers_that_type", false, { receiver, pad }, {}, {},
            "Clicks are off — “Wireless Receiver” and “Keyboard Pad” also type, so they’re never read",
            "Recording moves, not clicks" },
        { "every_pointer_failed_to_open", false, { broken }, {}, {},
            "Clicks are off — “Broken Mouse” couldn’t be opened", "Recording moves, not clicks" },
        { "refused_names_the_command", false, { spare }, command, {},
            "Clicks are off — “Spare Mouse” may not be read; run “sudo udevadm trigger” once to "
            "allow it",
            "Recording moves, not clicks" },
        { "refused_without_the_rule", true, { spare }, {}, {},
            "Some clicks aren’t read — “Spare Mouse” may not be read; Vorn Helper’s udev rule is "
            "missing, reinstall it",
            "Recording your clicks" },
        { "each_reason_once_the_fix_last", false, { spare, broken, old, receiver, stick }, command, {},
            "Clicks are off — “Wireless Receiver” also types, so it’s never read; “Broken Mouse” "
            "couldn’t be opened; “Spare Mouse”, “Old Ball” and “Stick” may not be read; run "
            "“sudo udevadm trigger” once to allow them",
            "Recording moves, not clicks" },
        { "the_captures_problem_goes_first", false, { receiver }, {}, declined,
            "Screen sharing was declined, so the pointer can’t be seen — allow it when asked",
            "Recording moves, not clicks" },
    };
    for (const Row &row : rows) {
        CaptureStatus capture;
        capture.clicks = row.clicks;
        capture.unread = row.unread;
        capture.enableCommand = row.command;
        capture.problem = row.problem;
        const StatusView view = statusView(false, 1, 1, capture);
        const QString detail = QString::fromUtf8(row.detail);
        EXPECT_EQ(view.detail, detail) << row.name;
        EXPECT_EQ(view.title, QString::fromUtf8(row.title)) << row.name;
        EXPECT_TRUE(view.tooltip.endsWith(u'\n' + detail)) << row.name;
        // Said before anyone tracks, too.
        EXPECT_EQ(statusView(false, 0, 1, capture).detail, detail) << row.name;
    }
}

// Where the desktop has more than one way to the pointer, the tray names
// the one that serves, and why the desktop's own way does not when the
// session fell back; the cast alone is not named. So for clicks where the
// compositor gives them or was to.
TEST(StatusView, TrackingNamesTheSourceOfPositions)
{
    const QString clicksOff = QStringLiteral("Clicks are off — no mouse or touchpad was found");
    const QString why = QStringLiteral("KDE’s restrictions don’t allow KWin scripts");
    const QString shellGone = QStringLiteral("GNOME Shell restarted");
    const auto capture = [](bool positions, bool clicks, bool pending, QString problem,
                             const char *source, QString fallback, const char *clickSource = "") {
        CaptureStatus c{ positions, clicks, pending, std::move(problem) };
        c.source = QString::fromUtf8(source);
        c.fallback = std::move(fallback);
        c.clickSource = QString::fromUtf8(clickSource);
        return c;
    };
    const QString misfit = QStringLiteral("misfit");
    const auto withClicks = [](CaptureStatus c, const char *source, QString fallback) {
        c.clickSource = QString::fromUtf8(source);
        c.clickFallback = std::move(fallback);
        return c;
    };
    struct Row
    {
        const char *name;
        CaptureStatus capture;
        const char *title;
        const char *detail;
        const char *tooltip; // after "Vorn Helper — "
    };
    const Row rows[] = {
        { "kwin", capture(true, true, false, {}, "KWin", {}), "Recording your clicks",
            "Pointer from KWin", "Recording your clicks\nPointer from KWin" },
        { "kwin_asked", capture(true, true, true, {}, "KWin", {}), "Waiting for KWin",
            "Asking where the pointer is", "Waiting for KWin" },
        { "kwin_clicks_off", capture(true, false, false, clicksOff, "KWin", {}),
            "Recording moves, not clicks", "Clicks are off — no mouse or touchpad was found",
            "Recording moves, not clicks\nPointer from KWin\nClicks are off — no mouse or "
            "touchpad was found" },
        { "kwin_clicks", withClicks(capture(true, true, false, {}, "KWin", {}), "KWin", {}),
            "Recording your clicks", "Pointer and clicks from KWin",
            "Recording your clicks\nPointer and clicks from KWin" },
        { "kwin_clicks_cast_positions",
            withClicks(capture(true, true, false, {}, "screen sharing", why), "KWin", {}),
            "Recording your clicks",
            "Pointer from screen sharing, clicks from KWin — KDE’s restrictions don’t allow KWin "
            "scripts",
            "Recording your clicks\nPointer from screen sharing, clicks from KWin — KDE’s "
            "restrictions don’t allow KWin scripts" },
        { "kwin_plugin_misfit",
            withClicks(capture(true, true, false, {}, "KWin", {}), "the mouse and touchpad", misfit),
            "Recording your clicks", "Pointer from KWin, clicks from the mouse and touchpad — misfit",
            "Recording your clicks\nPointer from KWin, clicks from the mouse and touchpad — misfit" },
        { "cast_alone", capture(true, true, false, {}, "screen sharing", {}),
            "Recording your clicks", "Vorn adds them in the editor", "Recording your clicks" },
        { "cast_after_kwin", capture(true, true, false, {}, "screen sharing", why),
            "Recording your clicks",
            "Pointer from screen sharing — KDE’s restrictions don’t allow KWin scripts",
            "Recording your clicks\nPointer from screen sharing — KDE’s restrictions don’t "
            "allow KWin scripts" },
        { "cast_dialog_after_kwin", capture(true, true, true, {}, "screen sharing", why),
            "Waiting for screen sharing", "Allow it if your desktop asks",
            "Waiting for screen sharing" },
        // Clicks are named where one source serves both, and where the
        // session fell back: then they come another way.
        { "gnome_shell_serves_both",
            capture(true, true, false, {}, "GNOME Shell", {}, "GNOME Shell"),
            "Recording your clicks", "Pointer and clicks from GNOME Shell",
            "Recording your clicks\nPointer and clicks from GNOME Shell" },
        { "gnome_shell_asked", capture(true, true, true, {}, "GNOME Shell", {}, "GNOME Shell"),
            "Waiting for GNOME Shell", "Asking where the pointer is", "Waiting for GNOME Shell" },
        { "gnome_shell_gone",
            capture(true, true, false, {}, "screen sharing", shellGone, "the mouse and touchpad"),
            "Recording your clicks",
            "Pointer from screen sharing, clicks from the mouse and touchpad — GNOME Shell "
            "restarted",
            "Recording your clicks\nPointer from screen sharing, clicks from the mouse and "
            "touchpad — GNOME Shell restarted" },
        { "cast_beside_compositor_clicks",
            capture(true, true, false, {}, "screen sharing", {}, "KWin"), "Recording your clicks",
            "Pointer from screen sharing, clicks from KWin",
            "Recording your clicks\nPointer from screen sharing, clicks from KWin" },
    };
    for (const Row &row : rows) {
        const StatusView view = statusView(false, 1, 1, row.capture);
        EXPECT_EQ(view.title, QString::fromUtf8(row.title)) << row.name;
        EXPECT_EQ(view.detail, QString::fromUtf8(row.detail)) << row.name;
        EXPECT_EQ(view.tooltip, QStringLiteral("Vorn Helper — ") + QString::fromUtf8(row.tooltip))
            << row.name;
        // Not tracking, nothing is recorded through it.
        EXPECT_FALSE(statusView(false, 0, 1, row.capture).tooltip.contains(QStringLiteral("Pointer")))
            << row.name;
    }
}

// While a page tracks, the title and the icon say what it gets: the rays
// only when both clicks and positions reach it.
TEST(StatusView, TrackingTitleSaysWhatIsRecorded)
{
    const QString clicksOff = QStringLiteral("Clicks are off — no mouse or touchpad was found");
    const QString declined = QStringLiteral("Screen sharing was declined, so the pointer can’t "
                                            "be seen — allow it when asked");
    const QString taps = QStringLiteral("This desktop’s touchpad settings aren’t known");
    struct Row
    {
        const char *name;
        CaptureStatus capture;
        const char *title;
        const char *detail; // empty: the capture's problem
        bool rays;
    };
    const Row rows[] = {
        { "all_seen", {}, "Recording your clicks", "Vorn adds them in the editor", true },
        { "clicks_off", { true, false, false, clicksOff, {}, {} }, "Recording moves, not clicks", "",
            false },
        { "declined_with_clicks", { false, true, false, declined, {}, {} }, "Recording nothing", "",
            false },
        { "declined_and_clicks_off", { false, false, false, declined, {}, {} }, "Recording nothing", "",
            false },
        { "dialog_open", { true, true, true, QString(), {}, {} }, "Waiting for screen sharing",
            "Allow it if your desktop asks", false },
        { "dialog_open_clicks_off", { true, false, true, clicksOff, {}, {} }, "Waiting for screen sharing",
            "", false },
        { "touchpad_on_defaults_is_still_clicks", { true, true, false, taps, {}, {} }, "Recording your clicks",
            "", true },
    };
    for (const Row &row : rows) {
        const StatusView view = statusView(false, 1, 1, row.capture);
        const QString title = QString::fromUtf8(row.title);
        const QString detail = *row.detail ? QString::fromUtf8(row.detail) : row.capture.problem;
        EXPECT_EQ(view.title, title) << row.name;
        EXPECT_EQ(view.detail, detail) << row.name;
        EXPECT_EQ(view.rays, row.rays) << row.name;
        EXPECT_EQ(view.opacity, 1.0) << row.name;
        QString tooltip = QStringLiteral("Vorn Helper — ") + title;
        if (!row.capture.problem.isEmpty())
            tooltip += u'\n' + row.capture.problem;
        EXPECT_EQ(view.tooltip, tooltip) << row.name;
        // Before anyone tracks the title does not depend on the capture.
        EXPECT_EQ(statusView(false, 0, 1, row.capture).title, QStringLiteral("Connected to Vorn"))
            << row.name;
    }
    // A failed server keeps recording for the page it has: the icon says so.
    EXPECT_TRUE(statusView(true, 1, 1).rays);
    EXPECT_FALSE(statusView(true, 1, 1, rows[1].capture).rays);
}
