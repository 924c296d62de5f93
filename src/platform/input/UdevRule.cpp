#include "platform/input/UdevRule.h"

#include "BuildConfig.h"

#include <QFileInfo>
#include <QStringList>

namespace UdevRule {

namespace {

const QString applied = QStringLiteral("sudo udevadm trigger --subsystem-match=input --action=change");
const QString localFolder = QStringLiteral("/etc/udev/rules.d");

bool udevReads(const QString &path)
{
    static const QStringList folders = { localFolder, QStringLiteral("/run/udev/rules.d"),
        QStringLiteral("/usr/local/lib/udev/rules.d"), QStringLiteral("/usr/lib/udev/rules.d"),
        QStringLiteral("/lib/udev/rules.d") };
    return folders.contains(QFileInfo(path).path());
}

QString quoted(const QString &path)
{
    for (const QChar c : path) {
        if (!c.isLetterOrNumber() && !QStringLiteral("/._-+").contains(c))
            return u'\'' + QString(path).replace(u'\'', QStringLiteral("'\\''")) + u'\'';
    }
    return path;
}

} // namespace

QString enableCommand(const Places &places)
{
    const QString local = localFolder + u'/' + QLatin1String(fileName);
    if (places.exists(local) || (udevReads(places.installed) && places.exists(places.installed)))
        return applied;
    QString copy;
    if (!places.installed.isEmpty() && places.exists(places.installed))
        copy = places.installed;
    else if (!places.source.isEmpty() && places.exists(places.source))
        copy = places.source;
    if (copy.isEmpty())
        return {};
    return QStringLiteral("sudo cp %1 %2/ && sudo udevadm control --reload && %3")
        .arg(quoted(copy), localFolder, applied);
}

QString enableCommand()
{
    Places places;
    places.installed = QString::fromUtf8(build::udevRulesFolder) + u'/' + QLatin1String(fileName);
    places.source = QString::fromUtf8(build::sourceFolder) + QStringLiteral("/data/") + QLatin1String(fileName);
    places.exists = [](const QString &path) { return QFileInfo::exists(path); };
    return enableCommand(places);
}

} // namespace UdevRule
