#include "server/MessageReader.h"

#include "server/Frame.h"

MessageReader::Event MessageReader::next(InputBuffer &in)
{
    if (delivered_) {
        partial_.clear();
        delivered_ = false;
    }
    for (;;) {
        const Frame::Parsed parsed = Frame::parse(in.view());
        if (parsed.status == Frame::Status::NeedMore)
            return {};
        if (parsed.status == Frame::Status::TooLarge)
            return { Event::Fail, {} };

        const Frame::Header &h = parsed.header;
        char *payload = in.mutableData() + h.headerSize;
        const auto size = qsizetype(h.payloadSize);
        in.consume(h.headerSize + size);
        if (h.masked)
            Frame::unmask(payload, size, h.key);
        const QByteArrayView bytes(payload, size);

        switch (h.opcode) {
        case Frame::Continuation:
        case Frame::Text:
            if (quint64(partial_.size()) + h.payloadSize > Frame::maxPayload)
                return { Event::Fail, {} };
            // A whole message in one frame is handed out where it lies.
            if (h.fin && partial_.isEmpty())
                return { Event::Message, bytes };
            partial_.append(bytes.data(), size);
            if (h.fin) {
                delivered_ = true;
                return { Event::Message, QByteArrayView(partial_) };
            }
            break;
        case Frame::Ping:
            return { Event::Ping, bytes };
        case Frame::Close:
            return { Event::Close, {} };
        default:
            break;
        }
    }
}
