#pragma once

#include <QtGlobal>

#include <optional>
#include <vector>

// X button numbers against the helper's: 1 primary → 0, 3 secondary → 1,
// 2 middle → 2, 8 → 3, 9 → 4, n ≥ 10 → n − 5. Buttons 4 to 7 are the
// scroll wheel and never clicks. Pure, so it is tested without a server.
namespace ButtonNumbering {

// The helper's number for a logical X button; none for scroll and for 0.
std::optional<qint64> fromX(int xButton);

// The helper's pressed-buttons mask (bits 0..31) from an X button mask, bit
// n of `xMask` standing for X button n.
quint32 maskFromX(const unsigned char *xMask, int xMaskBytes);

// A button map as X returns it: entry i − 1 is the logical button for
// button i; 0 disables the button.
using ButtonMap = std::vector<unsigned char>;

// The logical button that a raw (physical) button becomes: the source
// device's own map first, then the master pointer's (the core map). A
// button beyond a map's end passes through it unchanged.
int logical(int rawButton, const ButtonMap &deviceMap, const ButtonMap &coreMap);

} // namespace ButtonNumbering
