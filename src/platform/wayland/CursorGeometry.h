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

// Whether a cursor position in a stream's pixels lies on that stream. A
// position outside it means the pointer is on another monitor: KWin says so
// with −1, mutter with the pointer's place relative to this monitor, which
// it reports while the cursor image overlaps the monitor, so past its size
// when the pointer is on a neighbour within a cursor's width of the edge.
// Nothing is on a stream whose size is not known yet.
bool onStream(double cursorX, double cursorY, int pixelWidth, int pixelHeight);

// The global point for a cursor position in stream pixels, with the
// layout's origin at `origin` (the primary display's top-left). Nothing
// when the position is not on the stream.
std::optional<Point> toGlobal(const Stream &stream, double cursorX, double cursorY, Point origin);

} // namespace CursorGeometry
