#include "platform/input/GnomeSettingsMapping.h"

namespace GnomeInput {

DeviceSettings settingsFor(const Keys &keys, const PointerIdentity &device)
{
    using S = DeviceSettings;
    S settings;
    if (!device.touchpad) {
        settings.leftHanded = keys.mouseLeftHanded;
        settings.middleEmulation = keys.mouseMiddleEmulation;
        return settings;
    }
    if (keys.sendEvents == QLatin1String("disabled"))
        settings.sendEvents = S::SendEvents::Disabled;
    else if (keys.sendEvents == QLatin1String("disabled-on-external-mouse"))
        settings.sendEvents = S::SendEvents::DisabledOnExternalMouse;
    else
        settings.sendEvents = S::SendEvents::Enabled;
    settings.tapping = keys.tapToClick;
    settings.tapAndDrag = keys.tapAndDrag;
    settings.tapDragLock = keys.tapAndDragLock;
    if (keys.tapButtonMap == QLatin1String("lrm"))
        settings.tapMap = S::TapMap::LeftRightMiddle;
    else if (keys.tapButtonMap == QLatin1String("lmr"))
        settings.tapMap = S::TapMap::LeftMiddleRight;
    if (keys.clickMethod == QLatin1String("none"))
        settings.clickMethod = S::ClickMethod::None;
    else if (keys.clickMethod == QLatin1String("areas"))
        settings.clickMethod = S::ClickMethod::Areas;
    else if (keys.clickMethod == QLatin1String("fingers"))
        settings.clickMethod = S::ClickMethod::Fingers;
    settings.leftHanded = keys.touchpadLeftHanded == QLatin1String("mouse")
        ? keys.mouseLeftHanded
        : keys.touchpadLeftHanded == QLatin1String("left");
    settings.middleEmulation = keys.touchpadMiddleEmulation;
    return settings;
}

} // namespace GnomeInput
