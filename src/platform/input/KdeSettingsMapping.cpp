#include "platform/input/KdeSettingsMapping.h"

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

// A device's own entry first, then KWin's defaults for its kind.
class Lookup
{
public:
    Lookup(const Config &config, const PointerIdentity &device)
        : config_(config)
        , own_("Libinput\x1d" + QByteArray::number(device.vendor) + '\x1d'
              + QByteArray::number(device.product) + '\x1d' + device.name.toUtf8())
        , defaults_(device.touchpad ? QByteArray("Libinput\x1d" "Defaults\x1d" "Touchpad")
                                    : QByteArray("Libinput\x1d" "Defaults\x1d" "Pointer"))
    { }

    std::optional<QByteArray> value(const QByteArray &key) const
    {
        for (const QByteArray *group : { &own_, &defaults_ }) {
            const auto g = config_.find(*group);
            if (g == config_.end())
                continue;
            const auto v = g->second.find(key);
            if (v != g->second.end())
                return v->second;
        }
        return std::nullopt;
    }

    std::optional<bool> boolean(const QByteArray &key) const
    {
        const auto text = value(key);
        if (!text)
            return std::nullopt;
        const QByteArray v = text->toLower();
        return v == "true" || v == "on" || v == "yes" || v == "1";
    }

private:
    const Config &config_;
    QByteArray own_;
    QByteArray defaults_;
};

std::optional<bool> property(const QVariantMap &properties, const char *name)
{
    const auto it = properties.constFind(QLatin1String(name));
    if (it == properties.constEnd() || !it->canConvert<bool>())
        return std::nullopt;
    return it->toBool();
}

// KWin keeps "enabled" and "disable on an external mouse" apart; libinput
// has one mode.
std::optional<DeviceSettings::SendEvents> sendEvents(
    std::optional<bool> enabled, std::optional<bool> offWithMouse)
{
    using Mode = DeviceSettings::SendEvents;
    if (!enabled && !offWithMouse)
        return std::nullopt;
    if (enabled && !*enabled)
        return Mode::Disabled;
    return offWithMouse.value_or(false) ? Mode::DisabledOnExternalMouse : Mode::Enabled;
}

std::optional<DeviceSettings::TapMap> tapMap(std::optional<bool> lmr)
{
    if (!lmr)
        return std::nullopt;
    return *lmr ? DeviceSettings::TapMap::LeftMiddleRight : DeviceSettings::TapMap::LeftRightMiddle;
}

} // namespace

namespace KdeInput {

DeviceSettings fromKWin(const QVariantMap &properties)
{
    using Method = DeviceSettings::ClickMethod;
    DeviceSettings settings;
    settings.sendEvents = sendEvents(
        property(properties, "enabled"), property(properties, "disableEventsOnExternalMouse"));
    settings.tapping = property(properties, "tapToClick");
    settings.tapMap = tapMap(property(properties, "lmrTapButtonMap"));
    settings.tapAndDrag = property(properties, "tapAndDrag");
    settings.tapDragLock = property(properties, "tapDragLock");
    const auto areas = property(properties, "clickMethodAreas");
    const auto fingers = property(properties, "clickMethodClickfinger");
    if (areas.value_or(false))
        settings.clickMethod = Method::Areas;
    else if (fingers.value_or(false))
        settings.clickMethod = Method::Fingers;
    else if (areas && fingers)
        settings.clickMethod = Method::None;
    settings.leftHanded = property(properties, "leftHanded");
    settings.middleEmulation = property(properties, "middleEmulation");
    return settings;
}

DeviceSettings fromKcminputrc(const QList<QByteArray> &files, const PointerIdentity &device)
{
    Config config;
    for (const QByteArray &file : files)
        parseInto(config, file);
    const Lookup lookup(config, device);
    DeviceSettings settings;
    settings.sendEvents
        = sendEvents(lookup.boolean("Enabled"), lookup.boolean("DisableEventsOnExternalMouse"));
    settings.tapping = lookup.boolean("TapToClick");
    settings.tapMap = tapMap(lookup.boolean("LmrTapButtonMap"));
    settings.tapAndDrag = lookup.boolean("TapAndDrag");
    settings.tapDragLock = lookup.boolean("TapDragLock");
    // libinput's enumeration: none 0, button areas 1, clickfinger 2.
    if (const auto method = lookup.value("ClickMethod")) {
        bool ok = false;
        const uint value = method->toUInt(&ok);
        using Method = DeviceSettings::ClickMethod;
        if (ok && value == 0)
            settings.clickMethod = Method::None;
        else if (ok && value == 1)
            settings.clickMethod = Method::Areas;
        else if (ok && value == 2)
            settings.clickMethod = Method::Fingers;
    }
    settings.leftHanded = lookup.boolean("LeftHanded");
    settings.middleEmulation = lookup.boolean("MiddleButtonEmulation");
    return settings;
}

} // namespace KdeInput
