#include "server/PortList.h"

#include <gtest/gtest.h>

namespace {

TEST(PortList, ParsesTheValueOrFallsBackToTheStandardPorts)
{
    const Server::Ports standard = Server::defaultPorts();
    const struct
    {
        const char *name;
        QByteArray value;
        Server::Ports want;
        bool warns;
    } rows[] = {
        { "unset", "", standard, false },
        { "one port", "47900", { 47900 }, false },
        { "three, spaced", " 1 , 65535,47901 ", { 1, 65535, 47901 }, false },
        { "invalid items skipped", "x,47902,0,70000,-5", { 47902 }, false },
        { "no valid port", "abc", standard, true },
        { "only out of range", "0,65536", standard, true },
        { "only commas", ",,", standard, true },
        { "only blanks", "  ", standard, true },
    };
    for (const auto &row : rows) {
        QString warning = QStringLiteral("stale");
        EXPECT_EQ(PortList::parse(row.value, warning), row.want) << row.name;
        EXPECT_EQ(!warning.isEmpty(), row.warns) << row.name;
        if (row.warns) {
            EXPECT_FALSE(warning.contains(QLatin1Char('\n'))) << row.name;
            EXPECT_TRUE(warning.contains(QLatin1String("VORN_HELPER_PORTS"))) << row.name;
        }
    }
}

} // namespace
