#include "server/ProcNetTcp.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace {

constexpr quint32 loopback = 0x7F000001;

TEST(ProcNetTcp, Lines)
{
    const struct
    {
        const char *name;
        QByteArray line;
        std::optional<ProcNetTcp::Entry> entry;
    } cases[] = {
        {"established, another user",
         "   3: 0100007F:D2A4 0100007F:BACD 01 00000000:00000000 00:00000000 00000000 65534"
         "        0 123456 1 0000000000000000 20 4 30 10 -1",
         ProcNetTcp::Entry{{loopback, 0xD2A4}, {loopback, 0xBACD}, 1, 65534}},
        {"listening, root, high slot number",
         "1234: 0100007F:BACD 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0"
         "        0 99 1 0000000000000000 100 0 0 10 0",
         ProcNetTcp::Entry{{loopback, 0xBACD}, {0, 0}, 10, 0}},
        {"other addresses, largest uid",
         "   0: 0201A8C0:0050 0100000A:FFFF 06 00000000:00000000 03:00000AF2 00000000 4294967294"
         " 0 0 3 0000000000000000",
         ProcNetTcp::Entry{{0xC0A80102, 80}, {0x0A000001, 0xFFFF}, 6, 4294967294u}},
        {"line ending kept", "   3: 0100007F:0001 0100007F:0002 01 0:0 00:0 0 1000 0 7\n",
         ProcNetTcp::Entry{{loopback, 1}, {loopback, 2}, 1, 1000}},
        {"heading",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         std::nullopt},
        {"empty", "", std::nullopt},
        {"too few fields", "   3: 0100007F:D2A4 0100007F:BACD 01 00000000:00000000", std::nullopt},
        {"address not hex", "   3: 0100007G:D2A4 0100007F:BACD 01 0:0 00:0 0 1000 0 7", std::nullopt},
        {"IPv6 address", "   3: 0000000000000000FFFF00000100007F:D2A4 0100007F:BACD 01 0:0 00:0 0 1000 0 7",
         std::nullopt},
        {"port missing", "   3: 0100007F 0100007F:BACD 01 0:0 00:0 0 1000 0 7", std::nullopt},
        {"uid not a number", "   3: 0100007F:D2A4 0100007F:BACD 01 0:0 00:0 0 x 0 7", std::nullopt},
        {"negative uid", "   3: 0100007F:D2A4 0100007F:BACD 01 0:0 00:0 0 -1 0 7", std::nullopt},
        {"state not hex", "   3: 0100007F:D2A4 0100007F:BACD 0Z 0:0 00:0 0 1000 0 7", std::nullopt},
        {"no slot", "0100007F:D2A4 0100007F:BACD 01 0:0 00:0 0 1000 0 7 8", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ProcNetTcp::Entry> entry = ProcNetTcp::parseLine(c.line);
        ASSERT_EQ(entry.has_value(), c.entry.has_value());
        if (!entry)
            continue;
        EXPECT_EQ(entry->local, c.entry->local);
        EXPECT_EQ(entry->remote, c.entry->remote);
        EXPECT_EQ(entry->state, c.entry->state);
        EXPECT_EQ(entry->uid, c.entry->uid);
    }
}

} // namespace
