// AllowedOrigins::allows over arbitrary Origin header values.
#include "server/AllowedOrigins.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The host an ASCII origin names, read the plain way a browser writes it:
// scheme "://" [userinfo "@"] host [":" port] [path]. Empty for other schemes.
QByteArray plainHost(QByteArray origin)
{
    origin = origin.toLower();
    qsizetype start;
    if (origin.startsWith("http://"))
        start = 7;
    else if (origin.startsWith("https://"))
        start = 8;
    else
        return {};
    QByteArray authority = origin.mid(start);
    for (char stop : { '/', '?', '#' }) {
        const qsizetype at = authority.indexOf(stop);
        if (at >= 0)
            authority.truncate(at);
    }
    // User info names no host; browsers never send it, but it parses.
    authority = authority.mid(authority.lastIndexOf('@') + 1);
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon >= 0)
        authority.truncate(colon);
    return authority;
}

// A host made only of numbers (decimal, octal, hex, binary, signed), such as 127.1
// or 127.0.0.+1: the URL parser folds these to 127.0.0.1, and no name that
// a site could be served from has that shape, because no top-level domain
// is a number.
bool isNumeric(const QByteArray &host)
{
    if (host.isEmpty())
        return false;
    for (QByteArray label : host.split('.')) {
        if (label.startsWith('+'))
            label.remove(0, 1);
        QByteArrayView digits = "0123456789";
        if (label.startsWith("0x"))
            digits = "0123456789abcdef";
        else if (label.startsWith("0b"))
            digits = "01";
        if (digits.size() != 10)
            label.remove(0, 2);
        for (char c : label) {
            if (!digits.contains(c))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString origin = QString::fromUtf8(bytes);
    const bool allowed = AllowedOrigins::allows(origin);
    if (AllowedOrigins::allows(origin.toLower()) != allowed)
        std::abort();
    // An ASCII origin that gets in names the web app, localhost or a
    // spelling of 127.0.0.1, and nothing that merely contains or resembles
    // one of them.
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && c > 0x20 && c < 0x7F;
    if (allowed && ascii && !AllowedOrigins::sites().contains(origin.toLower())) {
        const QByteArray host = plainHost(bytes);
        if (host != "localhost" && !isNumeric(host))
            std::abort();
    }
    return 0;
}
