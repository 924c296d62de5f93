#pragma once

#include <QString>

#include <functional>

// The udev rule that lets the user at the seat read mice and touchpads (and
// nothing else), and the one command that puts it into effect.
namespace UdevRule {

inline constexpr char fileName[] = "70-vorn-helper-pointer.rules";

struct Places
{
    QString installed; // where this build installs it
    QString source; // the copy in the source tree it was built from
    std::function<bool(const QString &path)> exists;
};

// A command for a shell: where the rule is installed in a folder udev reads,
// it only has to be applied to the devices present; otherwise a copy is put
// into /etc/udev/rules.d first. Empty when no copy of the rule is found.
QString enableCommand(const Places &places);

// The same for this build, looked up now.
QString enableCommand();

} // namespace UdevRule
