#include "platform/input/LeftHanded.h"

#include <QFile>
#include <QStandardPaths>

#include <map>
#include <utility>

namespace {

// The parts of KConfig's file format that settings use: nested groups
// ([a][b][c], with backslash escapes), key=value lines, [$…] flags and
// translated keys (skipped), # comments. Groups are joined with \x1d.
using Group = std::map<QByteArray, QByteArray>;
using Config = std::map<QByteArray, Group>;

QByteArray unescape(const QByteArray &text)
{
    QByteArray out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'x' && i + 2 < text.size()) {
            bool ok = false;
            const int value = text.mid(i + 1, 2).toInt(&ok, 16);
            if (ok) {
                out += char(value);
                i += 2;
                continue;
            }
        }
        out += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return out;
}

std::optional<QByteArray> groupName(const QByteArray &line)
{
    QByteArray name;
    int i = 0;
    while (i < line.size() && line[i] == '[') {
        int end = i + 1;
        while (end < line.size() && line[end] != ']')
            end += line[end] == '\\' ? 2 : 1;
        if (end >= line.size())
            return std::nullopt;
        const QByteArray part = unescape(line.mid(i + 1, end - i - 1));
        if (!part.startsWith('$')) {
            if (!name.isEmpty())
                name += '\x1d';
            name += part;
        }
        i = end + 1;
    }
    return name;
}

void parseInto(Config &config, const QByteArray &text)
{
    Group *group = &config[QByteArray()];
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const auto name = groupName(line);
            group = name ? &config[*name] : nullptr;
            continue;
        }
        const int equals = line.indexOf('=');
        if (!group || equals <= 0)
            continue;
        QByteArray key = line.left(equals).trimmed();
        const int bracket = key.indexOf('[');
        if (bracket >= 0) {
            if (key.mid(bracket + 1, 1) != "$")
                continue; // a translation
            key = key.left(bracket);
        }
        (*group)[key] = unescape(line.mid(equals + 1).trimmed());
    }
}

std::optional<bool> boolean(const Config &config, const QByteArray &group, const QByteArray &key)
{
    const auto g = config.find(group);
    if (g == config.end())
        return std::nullopt;
    const auto v = g->second.find(key);
    if (v == g->second.end())
        return std::nullopt;
    const QByteArray value = v->second.toLower();
    return value == "true" || value == "on" || value == "yes" || value == "1";
}

bool hasGroup(const Config &config, const QByteArray &group)
{
    const auto g = config.find(group);
    return g != config.end() && !g->second.empty();
}

} // namespace

namespace LeftHanded {

bool fromKde(const QList<QByteArray> &files, const PointerIdentity &device)
{
    Config config;
    for (const QByteArray &file : files)
        parseInto(config, file);
    const QByteArray key = "LeftHanded";
    const QByteArray own = "Libinput\x1d" + QByteArray::number(device.vendor) + '\x1d'
        + QByteArray::number(device.product) + '\x1d' + device.name.toUtf8();
    if (const auto set = boolean(config, own, key))
        return *set;
    // KWin's defaults for devices without their own entry.
    const QByteArray touchpads = "Libinput\x1d" "Defaults\x1d" "Touchpad";
    const QByteArray pointers = "Libinput\x1d" "Defaults\x1d" "Pointer";
    if (device.touchpad && hasGroup(config, touchpads))
        return boolean(config, touchpads, key).value_or(false);
    if (hasGroup(config, pointers))
        return boolean(config, pointers, key).value_or(false);
    return false;
}

bool fromGnome(const Gnome &settings, const PointerIdentity &device)
{
    if (device.touchpad && settings.touchpad != QLatin1String("mouse"))
        return settings.touchpad == QLatin1String("left");
    return settings.mouse;
}

std::function<bool(const PointerIdentity &)> current()
{
    const QList<QByteArray> desktops = qgetenv("XDG_CURRENT_DESKTOP").split(':');
    if (desktops.contains("KDE")) {
        QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
        QList<QByteArray> files;
        for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder) {
            QFile file(*folder + QStringLiteral("/kcminputrc"));
            if (file.open(QIODevice::ReadOnly))
                files.append(file.readAll());
        }
        return [files](const PointerIdentity &device) { return fromKde(files, device); };
    }
    if (const auto gnome = readGnome())
        return [settings = *gnome](const PointerIdentity &device) { return fromGnome(settings, device); };
    return [](const PointerIdentity &) { return false; };
}

} // namespace LeftHanded
