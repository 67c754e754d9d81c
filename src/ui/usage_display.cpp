#include "ui/usage_display.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"
#include "core/routing.hpp"

namespace kestrune::ui {

namespace {

// A byte count or a rate as the service writes it: a non-negative integer, never a boolean,
// a fraction or an exponent form. Counts are unsigned 64-bit, which covers any plan.
std::optional<std::uint64_t> count_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !is_integer(*found)) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// Room for a plan name in the dialog's detail line: with the figures after it, two lines at the
// line's wrap length. The service may send far more (up to its whole answer's size).
constexpr std::size_t PLAN_NAME_LIMIT = 32;

// The plan name as one line its place can show: a line break or another control character
// would make lines of its own, so each reads as a space.
std::string plan_name(std::string_view group) {
    std::u32string points = utf8::decode(group);
    for (char32_t& cp : points)
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) cp = U' ';
    return utf8::shortened(utf8::encode(points), PLAN_NAME_LIMIT);
}

}  // namespace

UsageTexts usage_texts(const Json& answer, const std::string& status) {
    std::optional<std::uint64_t> used, quota;
    if (answer.is_object()) {
        used = count_member(answer, "used_bytes");
        quota = count_member(answer, "limit_bytes");
    }
    if (!used || !quota) return {"套餐剩余 · " + status, "套餐流量 · " + status, 0};

    const std::string remaining = format_bytes(static_cast<double>(*quota > *used ? *quota - *used : 0));
    const std::string total = format_bytes(static_cast<double>(*quota));
    const std::string budget = *quota > 0 ? " / " + total + " · 剩余 " + remaining : " · 无总量上限";
    std::string rate;
    if (auto mbps = count_member(answer, "account_rate_mbps"); mbps && *mbps > 0)
        rate = " · 账号限速 " + std::to_string(*mbps) + " Mbps";
    // A plan name that is not text (a number, null, a list) would read as noise: the plain
    // title stands in for it, as for a missing one.
    const std::string group = plan_name(json_text_member(answer, "group").value_or("套餐流量"));

    UsageTexts texts;
    texts.remaining = *quota > 0 ? "套餐剩余 · " + remaining + " / " + total : "套餐剩余 · 不限量";
    texts.detail = group + " · 已用 " + format_bytes(static_cast<double>(*used)) + budget + rate;
    texts.percent =
        *quota > 0 ? std::min(100.0, static_cast<double>(*used) * 100.0 / static_cast<double>(*quota)) : 0.0;
    return texts;
}

std::string rate_text(const TrafficCounters& previous, const TrafficCounters& latest, double seconds) {
    const auto [up, down] = traffic_rate(previous, latest, seconds);
    return "实时流量 · ↑ " + format_bytes(up) + "/s   ↓ " + format_bytes(down) + "/s";
}

std::string traffic_summary(const TrafficCounters& counters) {
    std::string text = "本次连接累计";
    for (std::size_t r = 0; r < ROUTES.size(); ++r) {
        const TrafficPair& pair = counters.routes[r];
        text += "\n" + std::string(ROUTES[r]) + "   上传 " + format_bytes(static_cast<double>(pair.uplink)) +
                "   下载 " + format_bytes(static_cast<double>(pair.downlink));
    }
    return text;
}

}  // namespace kestrune::ui
