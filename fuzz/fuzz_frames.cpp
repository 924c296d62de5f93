// The frame reader as a client runs it: bytes arrive in chunks (their sizes
// drawn from the first input byte), each chunk goes through the input limit,
// the MessageReader and the track command parser, exactly as Client does.
// The events must not depend on how the bytes were split.
#include "server/Client.h"
#include "server/Frame.h"
#include "server/InputBuffer.h"
#include "server/MessageReader.h"
#include "server/Messages.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

struct Outcome
{
    std::vector<std::pair<int, QByteArray>> events; // kind, payload or track verdict
    bool overflowed = false; // closed for unconsumed input above the limit
};

// Pong replies are built and read back: what we send must parse as we sent it.
void checkReply(QByteArrayView payload)
{
    const QByteArray pong = Frame::make(Frame::Pong, payload);
    const Frame::Parsed parsed = Frame::parse(pong);
    if (payload.size() > qsizetype(Frame::maxPayload)) {
        if (parsed.status != Frame::Status::TooLarge)
            std::abort();
        return;
    }
    if (parsed.status != Frame::Status::Done || parsed.header.opcode != Frame::Pong
        || !parsed.header.fin || parsed.header.masked
        || pong.sliced(parsed.header.headerSize) != payload)
        std::abort();
}

Outcome run(QByteArrayView bytes, quint32 seed, qsizetype maxChunk)
{
    Outcome out;
    InputBuffer buffer;
    MessageReader reader;
    qsizetype at = 0;
    while (at < bytes.size()) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const qsizetype n = qMin(bytes.size() - at, 1 + qsizetype(seed % quint32(maxChunk)));
        buffer.append(bytes.sliced(at, n));
        at += n;
        if (buffer.size() > Client::maxInput) {
            out.overflowed = true;
            return out;
        }
        for (;;) {
            const MessageReader::Event event = reader.next(buffer);
            if (reader.pending() > qsizetype(Frame::maxPayload))
                std::abort();
            if (event.kind == MessageReader::Event::None)
                break;
            QByteArray record = event.payload.toByteArray();
            if (event.kind == MessageReader::Event::Message) {
                const std::optional<bool> on = Messages::trackCommand(event.payload);
                record += on ? (*on ? "|on" : "|off") : "|-";
            } else if (event.kind == MessageReader::Event::Ping) {
                checkReply(event.payload);
            }
            out.events.emplace_back(event.kind, record);
            if (event.kind == MessageReader::Event::Close
                || event.kind == MessageReader::Event::Fail)
                return out;
        }
        buffer.compact();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static constexpr qsizetype chunkLimits[] = { 1, 3, 16, 200, Client::readChunk };
    const qsizetype maxChunk = chunkLimits[data[0] % std::size(chunkLimits)];
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const Outcome split = run(bytes, 0x9E3779B9u ^ data[0], maxChunk);
    const Outcome whole = run(bytes, 1, 1); // one byte at a time
    // Smaller reads consume earlier, so only the input limit may differ.
    if (!split.overflowed && !whole.overflowed && split.events != whole.events)
        std::abort();
    return 0;
}
