#include "platform/wayland/CursorGeometry.h"

namespace CursorGeometry {

std::optional<Point> toGlobal(const Stream &stream, double cursorX, double cursorY, Point origin)
{
    if (stream.pixelWidth <= 0 || stream.pixelHeight <= 0 || stream.width <= 0
        || stream.height <= 0)
        return std::nullopt;
    if (cursorX < 0 || cursorY < 0 || cursorX >= stream.pixelWidth
        || cursorY >= stream.pixelHeight)
        return std::nullopt;
    const double perPointX = stream.pixelWidth / stream.width;
    const double perPointY = stream.pixelHeight / stream.height;
    return Point{ stream.x + cursorX / perPointX - origin.x,
        stream.y + cursorY / perPointY - origin.y };
}

} // namespace CursorGeometry
