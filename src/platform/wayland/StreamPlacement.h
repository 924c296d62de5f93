#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

// Which part of the layout each screen-cast stream shows. Only exact
// evidence places a stream: the portal's position, the output the
// compositor named the stream after, or the size of the whole layout.
// Size alone places a stream only when exactly one free output and one
// unnamed, unplaced stream have that size; anything else would be a guess.
namespace StreamPlacement {

struct Stream
{
    std::optional<QPoint> position; // the portal's, in the logical layout
    QSize size; // the portal's: logical, or the mode's pixels for a scaled output
    QString output; // the name of the output the compositor casts, where known
};

struct Output
{
    QString name; // wl_output / xdg_output name
    QRect logical; // place and size in the layout
    QSize pixels; // the mode; empty when not known
};

struct Placement
{
    // The logical rectangle each stream shows, in the order given; nothing
    // for a stream that cannot be placed.
    std::vector<std::optional<QRect>> streams;
    // Every stream placed, but those of outputs that are gone, and every
    // output inside a placed stream.
    bool complete = false;
};

Placement place(const std::vector<Stream> &streams, const std::vector<Output> &outputs);

// The output a screen-cast node shows, from its media.name; empty when the
// name says nothing. KWin names its nodes "kwin-screencast-<output>".
QString outputOfNode(const QString &mediaName);

// The output a stream shows, by name: the portal's mapping_id where it is
// the name of one of the outputs (Plasma's connector names), else what the
// node's media.name says.
QString outputOfStream(
    const QString &mappingId, const QString &mediaName, const std::vector<Output> &outputs);

} // namespace StreamPlacement
