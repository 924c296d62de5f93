#include "platform/x11/ButtonNumbering.h"
#include "platform/linux/Uptime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ButtonNumbering::ButtonMap;

TEST(ButtonNumbering, XButtonsBecomeTheHelpersAndScrollIsNoClick)
{
    const struct
    {
        int x;
        std::optional<qint64> helper;
    } rows[] = {
        { 1, 0 },
        { 3, 1 },
        { 2, 2 },
        { 8, 3 },
        { 9, 4 },
        { 10, 5 },
        { 255, 250 },
        { 4, std::nullopt },
        { 5, std::nullopt },
        { 6, std::nullopt },
        { 7, std::nullopt },
        { 0, std::nullopt },
    };
    for (const auto &row : rows)
        EXPECT_EQ(ButtonNumbering::fromX(row.x), row.helper) << "X button " << row.x;
}

TEST(ButtonNumbering, MaskKeepsClicksAndDropsScroll)
{
    unsigned char mask[4] = {};
    const auto set = [&mask](int n) { mask[n >> 3] |= 1 << (n & 7); };
    set(1); // primary
    set(3); // secondary
    set(4); // wheel up, held mid-scroll
    set(8);
    set(12); // helper 7
    EXPECT_EQ(ButtonNumbering::maskFromX(mask, 4), 0b10001011u);
    set(0); // bit 0 stands for no button
    EXPECT_EQ(ButtonNumbering::maskFromX(mask, 4), 0b10001011u);
    EXPECT_EQ(ButtonNumbering::maskFromX(mask, 0), 0u);
}

TEST(ButtonNumbering, RawButtonsPassThroughTheDeviceMapThenTheCoreMap)
{
    const ButtonMap identity{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    const ButtonMap leftHanded{ 3, 2, 1, 4, 5, 6, 7, 8, 9, 10 };
    const ButtonMap disabledMiddle{ 1, 0, 3 };
    const struct
    {
        const char *name;
        int raw;
        const ButtonMap &device;
        const ButtonMap &core;
        int logical;
    } rows[] = {
        { "identity", 1, identity, identity, 1 },
        { "core left-handed", 1, identity, leftHanded, 3 },
        { "core left-handed right", 3, identity, leftHanded, 1 },
        { "device left-handed", 1, leftHanded, identity, 3 },
        { "both left-handed cancel", 1, leftHanded, leftHanded, 1 },
        { "beyond the maps", 12, identity, leftHanded, 12 },
        { "empty maps", 2, {}, {}, 2 },
        { "disabled by the device", 2, disabledMiddle, identity, 0 },
    };
    for (const auto &row : rows)
        EXPECT_EQ(ButtonNumbering::logical(row.raw, row.device, row.core), row.logical) << row.name;
}

TEST(Uptime, ServerTimesUnwrapOntoTheUptimeClock)
{
    const struct
    {
        const char *name;
        quint32 server;
        double nowMs;
        qint32 offset;
        double want;
    } rows[] = {
        { "same instant", 1000, 1000.7, 0, 1000 },
        { "a little in the past", 995, 1000, 0, 995 },
        { "past 2^32 ms of uptime", 5, 4294967296.0 + 10, 0, 4294967296.0 + 5 },
        { "event before the wrap, read after it", 0xfffffffbu, 4294967296.0 + 3, 0,
            4294967296.0 - 5 },
        { "slightly ahead of a coarse clock", 1002, 1000, 0, 1002 },
        { "server clock 100000 s ahead", 100001000u - 5, 1000, 100000000, 995 },
        { "server clock behind, across its wrap", 0xfffffff0u, 5000, -5010, 4994 },
    };
    for (const auto &row : rows)
        EXPECT_EQ(Uptime::unwrapServerTime(row.server, row.nowMs, row.offset), row.want)
            << row.name;
}

TEST(ServerClock, OffsetOnlyWhenTheClocksReallyDiffer)
{
    const struct
    {
        const char *name;
        quint32 server;
        double sentMs;
        double receivedMs;
        qint32 want;
    } rows[] = {
        { "same clock", 1001, 1000, 1002, 0 },
        { "same clock, a slow round trip", 1090, 1000, 1200, 0 },
        { "same clock, server time truncated", 999, 1000.2, 1000.9, 0 },
        { "another namespace, 100000 s ahead", 100001001u, 1000, 1002, 100000000 },
        { "a server that started later", 500, 90000, 90002, -89501 },
        { "just outside the round trip and tolerance", 1051, 1000, 1040, 31 },
        { "ours past 2^32 ms, modulo 2^32", 20, 4294967296.0 + 90, 4294967296.0 + 92, -71 },
    };
    for (const auto &row : rows)
        EXPECT_EQ(Uptime::serverClockOffset(row.server, row.sentMs, row.receivedMs, 10), row.want)
            << row.name;
}

} // namespace
