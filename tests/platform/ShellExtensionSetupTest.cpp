#include "platform/wayland/gnome/ShellExtensionSetup.h"

#include <gtest/gtest.h>

namespace {

using ShellExtensionSetup::State;
using ShellExtensionSetup::Step;

QVariantMap info(int state)
{
    return { { QStringLiteral("uuid"), QString::fromLatin1(ShellExtensionSetup::uuid) },
        { QStringLiteral("state"), double(state) } };
}

TEST(ShellExtensionSetup, StatesAsTheShellNumbersThem)
{
    EXPECT_EQ(ShellExtensionSetup::stateOf({}), State::Unknown);
    const std::pair<int, State> rows[] = { { 1, State::Active }, { 2, State::Inactive },
        { 3, State::Failed }, { 4, State::OutOfDate }, { 5, State::Unknown },
        { 6, State::Inactive }, { 7, State::Changing }, { 8, State::Changing },
        { 99, State::Unknown } };
    for (const auto &[number, state] : rows)
        EXPECT_EQ(ShellExtensionSetup::stateOf(info(number)), state) << number;
}

TEST(ShellExtensionSetup, APersonWhoTurnedItOffIsNeverOverruled)
{
    struct Row
    {
        const char *name;
        ShellExtensionSetup::Facts facts;
        Step step;
        const char *reasonHas;
    };
    const Row rows[] = {
        { "active", { 48, true, State::Active, true, true }, Step::Serve, "" },
        { "never_on_is_turned_on", { 48, true, State::Inactive, true, false }, Step::Enable, "" },
        { "turned_off_after_the_helper_turned_it_on", { 48, true, State::Inactive, true, true },
            Step::Fallback, "extension is turned off" },
        { "all_extensions_off_even_when_active", { 50, false, State::Active, true, true },
            Step::Fallback, "extensions are turned off" },
        { "all_extensions_off_never_turned_on", { 50, false, State::Inactive, true, false },
            Step::Fallback, "extensions are turned off" },
        { "installed_since_login", { 48, true, State::Unknown, true, false }, Step::Fallback,
            "Log out and back in once" },
        { "not_installed", { 48, true, State::Unknown, false, false }, Step::Fallback,
            "isn’t installed" },
        { "changing", { 48, true, State::Changing, true, true }, Step::Wait, "" },
        { "failed", { 48, true, State::Failed, true, true }, Step::Fallback, "failed to start" },
        { "too_new_a_shell", { 51, true, State::OutOfDate, true, true }, Step::Fallback,
            "doesn’t support" },
        { "gnome_44_keeps_the_share", { 44, true, State::Unknown, true, false }, Step::Fallback,
            "too old" },
        { "version_unknown_is_not_refused", { 0, true, State::Active, true, true }, Step::Serve,
            "" },
        // Turned on in this recording and still off (a locked setting):
        // the shell's doing, said without blaming the person.
        { "asked_and_still_off", { 48, true, State::Inactive, true, false, true }, Step::Fallback,
            "GNOME Shell didn’t turn on" },
    };
    for (const Row &row : rows) {
        const auto decision = ShellExtensionSetup::decide(row.facts);
        EXPECT_EQ(decision.step, row.step) << row.name;
        EXPECT_EQ(decision.reason.isEmpty(), row.step != Step::Fallback) << row.name;
        EXPECT_TRUE(decision.reason.contains(QString::fromUtf8(row.reasonHas)))
            << row.name << ": " << qPrintable(decision.reason);
    }
}

} // namespace
