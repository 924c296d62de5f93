#include "platform/wayland/StreamPlacement.h"

#include <algorithm>

namespace StreamPlacement {

namespace {
bool sameSize(const Stream &stream, const Output &output)
{
    return stream.size == output.logical.size()
        || (!output.pixels.isEmpty() && stream.size == output.pixels);
}
} // namespace

Placement place(const std::vector<Stream> &streams, const std::vector<Output> &outputs)
{
    Placement placement;
    placement.streams.resize(streams.size());
    std::vector<bool> taken(outputs.size(), false);
    QRect layout;
    for (const Output &output : outputs)
        layout |= output.logical;

    const auto find = [&](auto matches) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (!taken[i] && matches(outputs[i]))
                return i;
        }
        return std::nullopt;
    };
    const auto take = [&](std::size_t stream, std::size_t output) {
        taken[output] = true;
        placement.streams[stream] = outputs[output].logical;
    };

    // Exact evidence first, so that what it takes is out of the size pass.
    for (std::size_t s = 0; s < streams.size(); ++s) {
        const Stream &stream = streams[s];
        if (stream.position) {
            // The output there, for its logical size when the portal gave pixels.
            if (const auto at
                = find([&](const Output &o) { return o.logical.topLeft() == *stream.position; }))
                take(s, *at);
            else
                placement.streams[s] = QRect(*stream.position, stream.size);
            continue;
        }
        const auto named = stream.output.isEmpty()
            ? std::nullopt
            : find([&](const Output &o) { return o.name == stream.output; });
        if (named)
            take(s, *named);
        else if (outputs.size() > 1 && stream.size == layout.size())
            placement.streams[s] = layout; // the whole workspace
    }

    // Size alone, only where it can point at one output for one stream. A
    // stream named after an output that is not there shows none of these.
    for (std::size_t s = 0; s < streams.size(); ++s) {
        if (placement.streams[s] || !streams[s].output.isEmpty())
            continue;
        const auto sameUnplaced
            = std::count_if(streams.begin(), streams.end(), [&](const Stream &other) {
                  const std::size_t o = std::size_t(&other - streams.data());
                  return !placement.streams[o] && other.size == streams[s].size;
              });
        std::vector<std::size_t> fits;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (!taken[i] && sameSize(streams[s], outputs[i]))
                fits.push_back(i);
        }
        if (sameUnplaced == 1 && fits.size() == 1)
            take(s, fits.front());
    }

    // A stream of an output that is gone (unplugged while casting) shows
    // nothing of the desktop, so it leaves no part of it out either.
    const auto gone = [&](const Stream &stream) {
        return !stream.output.isEmpty()
            && std::none_of(outputs.begin(), outputs.end(),
                [&](const Output &o) { return o.name == stream.output; });
    };
    bool allPlaced = true;
    for (std::size_t s = 0; s < streams.size(); ++s)
        allPlaced = allPlaced && (placement.streams[s] || gone(streams[s]));
    const bool allShown = std::all_of(outputs.begin(), outputs.end(), [&](const Output &o) {
        return std::any_of(placement.streams.begin(), placement.streams.end(),
            [&](const std::optional<QRect> &r) { return r && r->contains(o.logical); });
    });
    placement.complete = allPlaced && allShown;
    return placement;
}

QString outputOfNode(const QString &mediaName)
{
    static const QString kwin = QStringLiteral("kwin-screencast-");
    return mediaName.startsWith(kwin) ? mediaName.mid(kwin.size()) : QString();
}

QString outputOfStream(
    const QString &mappingId, const QString &mediaName, const std::vector<Output> &outputs)
{
    const bool named = !mappingId.isEmpty()
        && std::any_of(outputs.begin(), outputs.end(),
            [&](const Output &o) { return o.name == mappingId; });
    return named ? mappingId : outputOfNode(mediaName);
}

} // namespace StreamPlacement
