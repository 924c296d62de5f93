#include "platform/input/InputSettings.h"

#include <QList>

namespace {

class Defaults final : public InputSettings
{
public:
    DeviceSettings of(const PointerIdentity &) override { return {}; }
    bool followsDesktop() const override { return false; }
};

} // namespace

std::shared_ptr<InputSettings> InputSettings::defaults()
{
    return std::make_shared<Defaults>();
}

std::shared_ptr<InputSettings> InputSettings::current()
{
    const QList<QByteArray> desktops = qgetenv("XDG_CURRENT_DESKTOP").split(':');
    if (desktops.contains("KDE"))
        return kde();
    if (desktops.contains("GNOME")) {
        if (auto settings = gnome())
            return settings;
    }
    return defaults();
}
