// The user's routing choice: a mode and two domain lists (sent direct, blocked), their
// validation, the stored form and the core's rule objects.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace kestrune {

// Mode key to the label the mode selector shows, in display order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> MODES = {{
    {"global", "全局代理"},
    {"whitelist", "绕过大陆 (Whitelist)"},
}};

// Route names: the core's outbound tags, the routes of access records and counters.
inline constexpr std::array<std::string_view, 3> ROUTES = {"proxy", "direct", "block"};

bool is_mode(std::string_view key);
// The label of a mode key; the first mode's label for an unknown or absent key.
std::string_view mode_label(std::string_view key);
// The key of a label as the mode selector shows it; empty when no mode has that label.
std::string_view mode_for_label(std::string_view label);

// The user-facing messages of a refused list or stored form. Every failure of `domains` and
// `Routing::from_data` is a ValueError (base/errors.hpp) whose what() is exactly one of these,
// shown unchanged by the rules dialog.
namespace routing_messages {
inline constexpr std::string_view TOO_MANY = "每组最多填写 100 个域名。";
inline constexpr std::string_view TOO_LONG = "每行填写一个域名，最多 253 个字符。";
inline constexpr std::string_view BAD_FORMAT = "域名格式有误，请检查输入。";
inline constexpr std::string_view NOT_DOMAIN = "只填写域名，例如 example.com。";
inline constexpr std::string_view BAD_MODE = "路由模式无效。";
}  // namespace routing_messages

inline constexpr std::size_t MAX_DOMAINS = 100;

// Validates and normalises one list (a JSON array of texts): lower-case ASCII names, IDNA 2003
// for internationalised ones, duplicates dropped keeping the first. Throws ValueError.
std::vector<std::string> domains(const Json& values);

// The entries a user typed into a list field: split at every line boundary, white space
// trimmed from each line, lines left empty dropped. Checking them is for `domains`.
std::vector<std::string> domain_lines(std::string_view text);

// An immutable value. The constructor checks nothing: it is also used with lists that are
// already normalised.
class Routing {
public:
    explicit Routing(std::string mode = "global", std::vector<std::string> direct = {},
                     std::vector<std::string> block = {})
        : mode_(std::move(mode)), direct_(std::move(direct)), block_(std::move(block)) {}

    const std::string& mode() const { return mode_; }
    const std::vector<std::string>& direct() const { return direct_; }
    const std::vector<std::string>& block() const { return block_; }

    // From the stored or transmitted form; null gives the default. Throws ValueError.
    static Routing from_data(const Json& data);
    // {"mode": ..., "direct": [...], "block": [...]}
    Json to_data() const;
    // The core's rule objects: block list, direct list, then the mainland rules in `whitelist`.
    Json rules() const;

    bool operator==(const Routing&) const = default;

private:
    std::string mode_;
    std::vector<std::string> direct_;
    std::vector<std::string> block_;
};

}  // namespace kestrune
