#include "platform/wayland/CursorGeometry.h"

namespace CursorGeometry {

bool onStream(double cursorX, double cursorY, int pixelWidth, int pixelHeight)
{
    return cursorX >= 0 && cursorY >= 0 && cursorX < pixelWidth && cursorY < pixelHeight;
}

std::optional<Point> toGlobal(const Stream &stream, double cursorX, double cursorY, Point origin)
{
    if (stream.width <= 0 || stream.height <= 0
        || !onStream(cursorX, cursorY, stream.pixelWidth, stream.pixelHeight))
        return std::nullopt;
    const double perPointX = stream.pixelWidth / stream.width;
    const double perPointY = stream.pixelHeight / stream.height;
    return Point{ stream.x + cursorX / perPointX - origin.x,
        stream.y + cursorY / perPointY - origin.y };
}

} // namespace CursorGeometry
