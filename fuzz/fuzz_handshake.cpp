// Handshake::read over arbitrary request heads.
#include "server/Handshake.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool sameVerdict(const Handshake::Verdict &a, const Handshake::Verdict &b)
{
    return a.kind == b.kind && a.consumed == b.consumed && a.status == b.status
        && a.response == b.response;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Handshake::Verdict verdict = Handshake::read(bytes);

    if (verdict.kind == Handshake::Verdict::NeedMore) {
        if (verdict.consumed != 0 || bytes.contains("\r\n\r\n"))
            std::abort();
        return 0;
    }
    // The head ends at the first blank line and nothing behind it is read.
    if (verdict.consumed < 4 || verdict.consumed > bytes.size()
        || bytes.first(verdict.consumed).indexOf("\r\n\r\n") != verdict.consumed - 4)
        std::abort();
    const QByteArray withTail = bytes.toByteArray() + "\x81\x85garbage\r\n\r\nGET ";
    if (!sameVerdict(verdict, Handshake::read(withTail)))
        std::abort();

    if (verdict.kind == Handshake::Verdict::Accept) {
        if (!verdict.response.startsWith("HTTP/1.1 101 Switching Protocols\r\n")
            || !verdict.response.endsWith("\r\n\r\n") || !bytes.startsWith("GET "))
            std::abort();
    } else if (verdict.status != "400 Bad Request" && verdict.status != "403 Forbidden") {
        std::abort();
    }
    return 0;
}
