#include "server/AllowedOrigins.h"

#include <gtest/gtest.h>

namespace {

struct Case
{
    const char *name;
    std::optional<QString> origin;
    bool allowed;
};

TEST(AllowedOrigins, SitesHoldTheWebAppOrigin)
{
    EXPECT_EQ(AllowedOrigins::sites(), QSet<QString>{QStringLiteral("https://vorn.example")});
}

TEST(AllowedOrigins, Verdicts)
{
    const Case cases[] = {
        {"web app origin", QStringLiteral("https://vorn.example"), true},
        {"web app origin in upper case", QStringLiteral("HTTPS://VORN.EXAMPLE"), true},
        {"web app origin with trailing slash", QStringLiteral("https://vorn.example/"), false},
        {"web app origin with explicit port", QStringLiteral("https://vorn.example:443"), false},
        {"web app over http", QStringLiteral("http://vorn.example"), false},
        {"web app look-alike", QStringLiteral("https://vorn.example.evil.com"), false},
        {"http localhost", QStringLiteral("http://localhost"), true},
        {"https localhost with port", QStringLiteral("https://localhost:8443"), true},
        {"http 127.0.0.1 with port", QStringLiteral("http://127.0.0.1:5173"), true},
        {"LOCALHOST in capitals", QStringLiteral("HTTP://LOCALHOST:3000"), true},
        {"localhost with a further label", QStringLiteral("http://localhost.evil.com"), false},
        {"localhost as a label prefix", QStringLiteral("http://localhostevil.com"), false},
        {"other loopback address", QStringLiteral("http://127.0.0.2:8000"), false},
        {"IPv6 loopback", QStringLiteral("http://[::1]:8000"), false},
        {"opaque origin", QStringLiteral("null"), false},
        {"file origin", QStringLiteral("file://"), false},
        {"ws scheme on localhost", QStringLiteral("ws://localhost"), false},
        {"chrome-extension", QStringLiteral("chrome-extension://abcdef"), false},
        {"empty", QString(), false},
        {"missing", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllowedOrigins::allows(c.origin), c.allowed);
    }
}

// The origin a browser sends for a page of the web app at each address.
TEST(AllowedOrigins, OriginOfTheWebAppAddress)
{
    const struct
    {
        const char *name;
        QString url;
        QString origin;
    } cases[] = {
        {"default address", QStringLiteral("https://vorn.example/app"),
         QStringLiteral("https://vorn.example")},
        {"upper-case host", QStringLiteral("https://Vorn.Example/app"),
         QStringLiteral("https://vorn.example")},
        {"internationalised host in ASCII form", QStringLiteral("https://bücher.example/app"),
         QStringLiteral("https://xn--bcher-kva.example")},
        {"internationalised host already in ASCII form",
         QStringLiteral("https://xn--bcher-kva.example/app"),
         QStringLiteral("https://xn--bcher-kva.example")},
        {"upper-case internationalised host", QStringLiteral("https://BÜCHER.example/app"),
         QStringLiteral("https://xn--bcher-kva.example")},
        {"port kept", QStringLiteral("https://vorn.example:8443/app"),
         QStringLiteral("https://vorn.example:8443")},
        {"default https port left out", QStringLiteral("https://vorn.example:443/app"),
         QStringLiteral("https://vorn.example")},
        {"http port 443 kept", QStringLiteral("http://vorn.example:443/app"),
         QStringLiteral("http://vorn.example:443")},
        {"default http port left out", QStringLiteral("http://vorn.example:80/"),
         QStringLiteral("http://vorn.example")},
        {"internationalised host with port", QStringLiteral("https://bücher.example:8443/app"),
         QStringLiteral("https://xn--bcher-kva.example:8443")},
        {"no host", QStringLiteral("https:///app"), QString()},
        {"no scheme", QStringLiteral("vorn.example/app"), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AllowedOrigins::originOf(c.url), c.origin);
    }
}

} // namespace
