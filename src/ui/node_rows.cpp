/*
 * Turns a node's measured latency and speed into the cell texts and colour tag of its row, with a
 * fallback for missing values.
 */
#include "ui/node_rows.hpp"

#include <charconv>

namespace kestrune::ui {

// Each limit belongs to the slower class: 149 is fast, 150 and 299 are fair, 300 is slow.
std::string_view latency_tag(std::optional<std::int64_t> latency) {
    if (!latency || *latency >= 300) return "slow";
    if (*latency >= 150) return "fair";
    return "fast";
}

std::string latency_cell(std::optional<std::int64_t> latency) {
    if (!latency) return "未响应";
    return std::to_string(*latency) + " ms";
}

std::string speed_cell(std::optional<double> speed) {
    if (!speed) return std::string(NOT_MEASURED);
    // to_chars rounds the exact binary value, so a true half goes to the even digit.
    char buffer[64];
    // 12.25 gives 12.2 and 12.75 gives 12.8. A number too long for the buffer ends as the
    // not-measured sign.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *speed, std::chars_format::fixed, 1);
    if (error != std::errc()) return std::string(NOT_MEASURED);
    return std::string(buffer, end) + " Mbps";
}

ResultCells result_cells(const SpeedResult& result) {
    return {latency_cell(result.latency), speed_cell(result.speed), latency_tag(result.latency)};
}

std::string node_notices::testing(std::size_t count) { return "正在测速 · 共 " + std::to_string(count) + " 个节点"; }

}  // namespace kestrune::ui
