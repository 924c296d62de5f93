#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// Whether the person can log in to an X11 session of the desktop they are
// on, where the helper sees the pointer without a screen cast. Display
// managers offer the X11 sessions that have a desktop entry in
// /usr/share/xsessions; GNOME 50 and Plasma 6.8 install none.
namespace X11Sessions {

struct Entry
{
    QString file; // e.g. "gnome-xorg.desktop"
    QStringList desktopNames; // its DesktopNames key; may be empty
};

// Whether one of `entries` is a session of `currentDesktop` (the
// colon-separated XDG_CURRENT_DESKTOP): one whose DesktopNames share a name
// with it, or, without DesktopNames, whose file is named after it. With no
// desktop named any X11 session counts.
bool offered(const std::vector<Entry> &entries, const QByteArray &currentDesktop);

// The desktop entries in `dir`.
std::vector<Entry> installed(const QString &dir = QStringLiteral("/usr/share/xsessions"));

} // namespace X11Sessions
