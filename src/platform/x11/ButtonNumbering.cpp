#include "platform/x11/ButtonNumbering.h"

namespace ButtonNumbering {

std::optional<qint64> fromX(int xButton)
{
    switch (xButton) {
    case 1:
        return 0;
    case 2:
        return 2;
    case 3:
        return 1;
    case 4:
    case 5:
    case 6:
    case 7:
        return std::nullopt;
    default:
        if (xButton >= 8)
            return xButton - 5;
        return std::nullopt;
    }
}

quint32 maskFromX(const unsigned char *xMask, int xMaskBytes)
{
    quint32 mask = 0;
    for (int n = 1; n < xMaskBytes * 8; ++n) {
        if (!(xMask[n >> 3] & (1 << (n & 7))))
            continue;
        const auto button = fromX(n);
        if (button && *button < 32)
            mask |= 1u << *button;
    }
    return mask;
}

namespace {
int through(const ButtonMap &map, int button)
{
    if (button < 1 || button > int(map.size()))
        return button;
    return map[button - 1];
}
} // namespace

int logical(int rawButton, const ButtonMap &deviceMap, const ButtonMap &coreMap)
{
    const int afterDevice = through(deviceMap, rawButton);
    if (afterDevice == 0)
        return 0;
    return through(coreMap, afterDevice);
}

} // namespace ButtonNumbering
