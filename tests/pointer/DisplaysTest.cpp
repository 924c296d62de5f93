#include "pointer/Displays.h"

#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

MonitorRecord monitor(quint32 id, int x, int y, int w, int h, bool primary = false)
{
    MonitorRecord m;
    m.id = id;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.primary = primary;
    return m;
}

struct Expected
{
    quint32 id;
    double x, y, width, height;
    bool main;
};

struct Layout
{
    std::string name;
    std::vector<MonitorRecord> monitors;
    std::vector<Expected> displays;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

const Layout layouts[] = {
    { "single_display_sits_at_the_origin", { monitor(7, 0, 0, 1920, 1080, true) },
        { { 7, 0, 0, 1920, 1080, true } } },
    { "primary_on_the_right_comes_first_and_the_left_one_is_negative",
        { monitor(60, 0, 0, 1920, 1080), monitor(241, 1920, 0, 1920, 1080, true) },
        { { 241, 0, 0, 1920, 1080, true }, { 60, -1920, 0, 1920, 1080, false } } },
    { "display_above_the_primary_is_negative",
        { monitor(1, 0, 0, 1920, 1080), monitor(2, 0, 1080, 1920, 1080, true) },
        { { 2, 0, 0, 1920, 1080, true }, { 1, 0, -1080, 1920, 1080, false } } },
    { "display_directly_below_a_primary_of_height_h_has_y_h",
        { monitor(1, 100, 50, 2560, 1440, true), monitor(2, 100, 1490, 1280, 1024) },
        { { 1, 0, 0, 2560, 1440, true }, { 2, 0, 1440, 1280, 1024, false } } },
    { "others_keep_their_order_around_the_primary",
        { monitor(1, 0, 0, 800, 600), monitor(2, 800, 0, 800, 600, true),
            monitor(3, 1600, 0, 800, 600) },
        { { 2, 0, 0, 800, 600, true }, { 1, -800, 0, 800, 600, false },
            { 3, 800, 0, 800, 600, false } } },
    { "without_a_primary_flag_the_first_is_main",
        { monitor(5, 300, 0, 1024, 768), monitor(6, 0, 0, 300, 200) },
        { { 5, 0, 0, 1024, 768, true }, { 6, -300, 0, 300, 200, false } } },
    { "no_monitors_no_displays", {}, {} },
};

class DisplayLayouts : public ::testing::TestWithParam<Layout>
{
};

TEST_P(DisplayLayouts, PrimaryFirstInTheGlobalTopLeftSpace)
{
    const DisplayList list = Displays::fromMonitors(GetParam().monitors);
    const auto &want = GetParam().displays;
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE("display " + std::to_string(i));
        EXPECT_EQ(list[i].id, want[i].id);
        EXPECT_EQ(list[i].x, want[i].x);
        EXPECT_EQ(list[i].y, want[i].y);
        EXPECT_EQ(list[i].width, want[i].width);
        EXPECT_EQ(list[i].height, want[i].height);
        EXPECT_EQ(list[i].pixelWidth, qint64(want[i].width));
        EXPECT_EQ(list[i].pixelHeight, qint64(want[i].height));
        EXPECT_EQ(list[i].scale, 1.0);
        EXPECT_EQ(list[i].main, want[i].main);
    }
    // Pointer positions are shifted by the same origin as the frames.
    const Displays::Origin origin = Displays::primaryOrigin(GetParam().monitors);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto &m = GetParam().monitors;
        const auto it = std::find_if(
            m.begin(), m.end(), [&](const MonitorRecord &r) { return r.id == list[i].id; });
        EXPECT_EQ(it->x - origin.x, list[i].x);
        EXPECT_EQ(it->y - origin.y, list[i].y);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DisplayLayouts, ::testing::ValuesIn(layouts),
    [](const auto &info) { return info.param.name; });

// A compositor's layout is in logical points; each monitor's mode in pixels.
TEST(DisplayScale, PixelSizesComeFromTheModeAndScaleIsPixelsPerPoint)
{
    MonitorRecord scaled = monitor(1, 0, 0, 1280, 720, true);
    scaled.pixelWidth = 2560;
    scaled.pixelHeight = 1440;
    MonitorRecord fractional = monitor(2, 1280, 0, 1024, 768);
    fractional.pixelWidth = 1280;
    fractional.pixelHeight = 960;
    const DisplayList list = Displays::fromMonitors({ scaled, fractional });
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].width, 1280);
    EXPECT_EQ(list[0].pixelWidth, 2560);
    EXPECT_EQ(list[0].pixelHeight, 1440);
    EXPECT_EQ(list[0].scale, 2.0);
    EXPECT_EQ(list[1].x, 1280);
    EXPECT_EQ(list[1].pixelWidth, 1280);
    EXPECT_EQ(list[1].scale, 1.25);
}

TEST(DisplayJson, EveryObjectCarriesExactlyTheNineKeys)
{
    const DisplayList list = Displays::fromMonitors(
        { monitor(0xfffffff0u, 0, 0, 1920, 1080), monitor(2, 1920, 0, 1280, 1024, true) });
    const QJsonArray array = toJson(list);
    ASSERT_EQ(array.size(), 2);
    const QStringList keys{ "height", "id", "main", "pixelHeight", "pixelWidth", "scale", "width",
        "x", "y" };
    for (const auto &value : array) {
        QStringList got = value.toObject().keys();
        got.sort();
        EXPECT_EQ(got, keys);
    }
    const QJsonObject second = array[1].toObject();
    // A large id stays a non-negative integer.
    EXPECT_EQ(second["id"].toInteger(), qint64(0xfffffff0u));
    EXPECT_EQ(second["x"].toDouble(), -1920);
    EXPECT_EQ(second["pixelWidth"].toInteger(), 1920);
    EXPECT_FALSE(second["main"].toBool());
    EXPECT_TRUE(array[0].toObject()["main"].toBool());
    EXPECT_TRUE(QJsonDocument(array).toJson(QJsonDocument::Compact).contains("\"id\":4294967280"));
}

TEST(DisplayJson, ARecordThatCannotBeEncodedEmptiesTheList)
{
    DisplayList list = Displays::fromMonitors(
        { monitor(1, 0, 0, 800, 600, true), monitor(2, 800, 0, 800, 600) });
    for (double bad : { std::nan(""), std::numeric_limits<double>::infinity() }) {
        DisplayList broken = list;
        broken[1].scale = bad;
        EXPECT_TRUE(toJson(broken).isEmpty());
    }
    EXPECT_EQ(toJson(list).size(), 2);
}

} // namespace
