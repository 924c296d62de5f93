#pragma once

#include <QString>
#include <QVariantMap>

// Whether the helper's GNOME Shell extension can give the pointer now, and
// if not, what to do or to say. Pure: the facts come from the shell's
// org.gnome.Shell.Extensions interface and the helper's own settings.
namespace ShellExtensionSetup {

// The extension's uuid; also the name of its folder under
// gnome-shell/extensions/.
inline constexpr char uuid[] = "pointer@helper.vorn.example";
// GNOME Shell took extensions as ES modules from 45 on; the helper ships
// only that form.
inline constexpr int firstShellVersion = 45;
// The helper's setting, set once the shell has said the extension is on:
// from then on, finding it off means a person turned it off.
inline constexpr char enabledKey[] = "gnomeShellExtensionEnabled";

enum class State {
    Unknown, // the shell has not loaded it: absent, or installed since login
    Active,
    Inactive, // turned off, or never turned on
    Changing, // being turned on or off
    Failed, // it threw while loading or starting
    OutOfDate, // the shell's version is not in its metadata
};

// The state GetExtensionInfo reports (an empty map for an extension the
// shell does not know). The numbers are the shell's own, the same from
// 45 to 50 though 48 renamed ENABLED and DISABLED to ACTIVE and INACTIVE.
State stateOf(const QVariantMap &info);

struct Facts
{
    int shellMajor = 0; // 0: not known
    bool userExtensionsEnabled = true; // org.gnome.shell disable-user-extensions off
    State state = State::Unknown;
    bool installed = false; // its files are where the shell looks at login
    // The helper has seen it on once already, so finding it off now is a
    // person's choice.
    bool enabledBefore = false;
    // The helper asked the shell to turn it on in this recording already.
    bool enableAsked = false;
};

enum class Step {
    Serve, // it is running: ask it for the pointer
    Enable, // turn it on through the shell, then look again
    Wait, // it is changing: look again when the shell says
    Fallback, // the screen share serves; `reason` says why
};

struct Decision
{
    Step step = Step::Fallback;
    QString reason; // for Fallback: one sentence for the tray
};

// A person who turned extensions, or this one, off is never overruled: the
// helper turns it on only until it has seen it on, once per recording.
Decision decide(const Facts &facts);

// When the extension stops while it serves.
QString stoppedReason(State now);
QString shellGoneReason();
QString silentReason();

} // namespace ShellExtensionSetup
