#include "platform/wayland/gnome/ShellExtensionSetup.h"

namespace ShellExtensionSetup {

State stateOf(const QVariantMap &info)
{
    if (info.isEmpty())
        return State::Unknown;
    switch (info.value(QStringLiteral("state")).toInt()) {
    case 1: // ACTIVE (ENABLED before 48)
        return State::Active;
    case 2: // INACTIVE (DISABLED)
    case 6: // INITIALIZED: loaded, never turned on
        return State::Inactive;
    case 3: // ERROR
        return State::Failed;
    case 4: // OUT_OF_DATE
        return State::OutOfDate;
    case 7: // DEACTIVATING
    case 8: // ACTIVATING
        return State::Changing;
    default: // DOWNLOADING, UNINSTALLED and whatever comes next
        return State::Unknown;
    }
}

namespace {
// The tray puts these after "Pointer from screen sharing — ".
QString because(const char *why)
{
    return QString::fromUtf8(why);
}
} // namespace

Decision decide(const Facts &facts)
{
    if (facts.shellMajor != 0 && facts.shellMajor < firstShellVersion)
        return { Step::Fallback,
            because("This GNOME Shell is too old for Vorn Helper’s extension") };
    if (!facts.userExtensionsEnabled)
        return { Step::Fallback, because("GNOME Shell’s extensions are turned off") };
    switch (facts.state) {
    case State::Active:
        return { Step::Serve, {} };
    case State::Changing:
        return { Step::Wait, {} };
    case State::Inactive:
        if (facts.enabledBefore)
            return { Step::Fallback, because("Vorn Helper’s GNOME Shell extension is turned off") };
        // Asked and still off (a locked setting): not the person's doing.
        if (facts.enableAsked)
            return { Step::Fallback,
                because("GNOME Shell didn’t turn on Vorn Helper’s extension") };
        return { Step::Enable, {} };
    case State::Failed:
        return { Step::Fallback, because("Vorn Helper’s GNOME Shell extension failed to start") };
    case State::OutOfDate:
        return { Step::Fallback,
            because("Vorn Helper’s GNOME Shell extension doesn’t support this GNOME Shell") };
    case State::Unknown:
        break;
    }
    // GNOME loads an extension installed after login only at the next one.
    if (facts.installed)
        return { Step::Fallback,
            because("Log out and back in once to finish setting up Vorn Helper’s GNOME Shell "
                    "extension") };
    return { Step::Fallback, because("Vorn Helper’s GNOME Shell extension isn’t installed") };
}

QString stoppedReason(State now)
{
    if (now == State::Failed)
        return because("Vorn Helper’s GNOME Shell extension stopped with an error");
    return because("Vorn Helper’s GNOME Shell extension was turned off");
}

QString shellGoneReason()
{
    return because("GNOME Shell restarted");
}

QString silentReason()
{
    return because("Vorn Helper’s GNOME Shell extension didn’t report the pointer");
}

} // namespace ShellExtensionSetup
