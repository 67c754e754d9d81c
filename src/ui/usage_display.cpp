#include "ui/usage_display.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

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

namespace kestrune::ui {

namespace {

// The units an amount is written with: a space before one of them binds.
bool is_unit(const std::string& word) {
    for (const char* unit : {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "Mbps", "B/s", "KiB/s", "MiB/s", "GiB/s"})
        if (word == unit) return true;
    return false;
}

// Appends `pieces` to `lines` joined by `glue`, starting a new line where the next piece would
// make the current one wider than `width`.
void pack_pieces(const std::vector<std::string>& pieces, const std::string& glue, int width,
                 const std::function<int(const std::string&)>& measure, std::vector<std::string>& lines) {
    std::string line;
    for (const std::string& piece : pieces) {
        if (!line.empty() && measure(line + glue + piece) <= width) {
            line += glue + piece;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        line = piece;
    }
    if (!line.empty()) lines.push_back(line);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

}  // namespace

std::string wrap_detail(const std::string& text, int width, const std::function<int(const std::string&)>& measure) {
    static const std::string SEPARATOR = " · ";
    std::vector<std::string> parts;
    for (const std::string& part : split(text, SEPARATOR)) {
        if (measure(part) <= width) {
            parts.push_back(part);
            continue;
        }
        // Too wide alone: its words, each amount kept with its unit.
        std::vector<std::string> words;
        for (const std::string& word : split(part, " ")) {
            if (!words.empty() && is_unit(word)) words.back() += " " + word;
            else words.push_back(word);
        }
        std::vector<std::string> part_lines;
        pack_pieces(words, " ", width, measure, part_lines);
        parts.insert(parts.end(), part_lines.begin(), part_lines.end());
    }
    std::vector<std::string> lines;
    pack_pieces(parts, SEPARATOR, width, measure, lines);
    std::string wrapped;
    for (const std::string& line : lines) wrapped += (wrapped.empty() ? "" : "\n") + line;
    return wrapped;
}

}  // namespace kestrune::ui
