// What the node picker shows in a row and its notice line, apart from the toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/nodes.hpp"

namespace kestrune::ui {

inline constexpr std::string_view NOT_MEASURED = "—";
inline constexpr std::string_view MEASURING = "测速中…";

// The row tag (its text colour) for a measured latency.
std::string_view latency_tag(std::optional<std::int64_t> latency);
std::string latency_cell(std::optional<std::int64_t> latency);
// Megabits per second with one decimal, halves to even.
std::string speed_cell(std::optional<double> speed);

struct ResultCells {
    std::string latency, speed;
    std::string_view tag;
};
ResultCells result_cells(const SpeedResult& result);

namespace node_notices {
inline constexpr std::string_view READY = "选择节点后会自动重连。";
inline constexpr std::string_view EMPTY = "连接并完成账号授权后加载节点。";
inline constexpr std::string_view STOPPED = "已停止测速。";
inline constexpr std::string_view FINISHED = "测速完成，数值为当前网络下的估算。";
std::string testing(std::size_t count);
}  // namespace node_notices

}  // namespace kestrune::ui
