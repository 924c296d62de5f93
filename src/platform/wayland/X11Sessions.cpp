#include "platform/wayland/X11Sessions.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace X11Sessions {

bool offered(const std::vector<Entry> &entries, const QByteArray &currentDesktop)
{
    const QStringList desktops
        = QString::fromUtf8(currentDesktop).toLower().split(u':', Qt::SkipEmptyParts);
    if (desktops.isEmpty())
        return !entries.empty();
    return std::any_of(entries.begin(), entries.end(), [&](const Entry &entry) {
        if (entry.desktopNames.isEmpty()) {
            const QString base = entry.file.section(u'.', 0, 0).toLower();
            return desktops.contains(base);
        }
        return std::any_of(entry.desktopNames.begin(), entry.desktopNames.end(),
            [&](const QString &name) { return desktops.contains(name.toLower()); });
    });
}

std::vector<Entry> installed(const QString &dir)
{
    std::vector<Entry> entries;
    const QStringList files
        = QDir(dir).entryList({ QStringLiteral("*.desktop") }, QDir::Files | QDir::Readable);
    for (const QString &file : files) {
        Entry entry{ file, {} };
        QFile f(QDir(dir).filePath(file));
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        // DesktopNames is only read from the main group, where it belongs.
        bool main = false;
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine()).trimmed();
            if (line.startsWith(u'['))
                main = line == QLatin1String("[Desktop Entry]");
            else if (main && line.startsWith(QLatin1String("DesktopNames=")))
                entry.desktopNames = line.mid(13).split(u';', Qt::SkipEmptyParts);
        }
        entries.push_back(entry);
    }
    return entries;
}

} // namespace X11Sessions
