#pragma once

#include <optional>

// Where a screen-cast stream's cursor metadata puts the pointer in the
// helper's global space. The portal places each monitor's stream in the
// compositor's logical layout (`position`, `size`); the cursor position in
// the metadata is in the stream's own pixels, relative to its top-left.
namespace CursorGeometry {

struct Stream
{
    double x = 0; // logical position in the layout
    double y = 0;
    double width = 0; // logical size
    double height = 0;
    int pixelWidth = 0; // the negotiated video size
    int pixelHeight = 0;
};

struct Point
{
    double x = 0;
    double y = 0;
};

// The global point for a cursor position in stream pixels, with the
// layout's origin at `origin` (the primary display's top-left). Nothing
// when the position lies outside the stream, as compositors report for the
// streams of the monitors the pointer is not on.
std::optional<Point> toGlobal(const Stream &stream, double cursorX, double cursorY, Point origin);

} // namespace CursorGeometry
