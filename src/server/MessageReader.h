#pragma once

#include "server/InputBuffer.h"

#include <QByteArray>
#include <QByteArrayView>

// Takes frames off the front of a client's input, unmasks them in place,
// joins the fragments of text messages and reports what the connection must
// act on. Binary frames, pongs and reserved opcodes are dropped here.
class MessageReader
{
public:
    struct Event
    {
        enum Kind { None, Message, Ping, Close, Fail };
        Kind kind = None;
        // Message text or ping payload; valid until the next call of next().
        QByteArrayView payload;
    };

    // The next event; None when the input holds no further whole frame.
    // Fail (a 64-bit length or a joined message above the limit) and Close
    // leave the rest of the input unread.
    Event next(InputBuffer &in);

    // Bytes of the message being joined from fragments.
    qsizetype pending() const { return partial_.size(); }

private:
    QByteArray partial_;
    bool delivered_ = false; // partial_ was handed out and is cleared on the next call
};
