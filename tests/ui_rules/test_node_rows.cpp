// What the node picker shows in a row, apart from the toolkit.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/nodes.hpp"
#include "ui/node_rows.hpp"

using kestrune::SpeedResult;

namespace {

// Each case passes a latency with no speed through result_cells, so the speed cell must be a dash
// even when a latency was measured.
TEST(NodeRows, LatencyTagsAndCells) {
    struct Case {
        std::optional<std::int64_t> latency;
        std::string tag, cell;
    };
    // Pairs on either side of each threshold fix the bounds: 149 is fast and 150 fair, 299 fair
    // and 300 slow. A missing latency shares the slow tag.
    const Case cases[] = {
        {0, "fast", "0 ms"},     {149, "fast", "149 ms"},   {150, "fair", "150 ms"},          {299, "fair", "299 ms"},
        {300, "slow", "300 ms"}, {4999, "slow", "4999 ms"}, {std::nullopt, "slow", "未响应"},
    };
    for (const auto& c : cases) {
        auto cells = kestrune::ui::result_cells(SpeedResult{c.latency, std::nullopt});
        EXPECT_EQ(cells.tag, c.tag) << c.cell;
        EXPECT_EQ(cells.latency, c.cell);
        EXPECT_EQ(cells.speed, "—");
    }
}

TEST(NodeRows, SpeedHasOneDecimalWithHalvesToEven) {
    struct Case {
        double speed;
        const char* cell;
    };
    // 0.25, 0.75 and 7.25 are exact in binary, so they are true ties and go to the even digit;
    // 7.35 is stored slightly below the half and gives 7.3.
    const Case cases[] = {
        {93.0, "93.0 Mbps"}, {0.04, "0.0 Mbps"}, {0.25, "0.2 Mbps"},   {0.75, "0.8 Mbps"},
        {7.25, "7.2 Mbps"},  {7.35, "7.3 Mbps"}, {12.96, "13.0 Mbps"}, {1234.56, "1234.6 Mbps"},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrune::ui::speed_cell(c.speed), c.cell) << c.speed;
    EXPECT_EQ(kestrune::ui::speed_cell(std::nullopt), "—");
}

}  // namespace
