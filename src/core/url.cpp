/*
 * Cuts a URL into parts without decoding them, and turns a query into decoded name and value
 * pairs. split_url cleans a copy of the text and narrows one view of it from both ends: scheme and
 * authority come off the front, then fragment and query off the back, and the path is what
 * remains. The raw query then goes to parse_query_all or parse_query_first, which split before
 * they decode, and query_value looks up names in the result.
 */
#include "core/url.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "platform/address.hpp"

namespace kestrune {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view input) {
    std::size_t start = 0;
    while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    std::string url;
    url.reserve(input.size() - start);
    for (char c : input.substr(start))
        if (c != '\t' && c != '\r' && c != '\n') url += c;

    UrlParts parts;
    std::string_view rest = url;
    auto colon = rest.find(':');
    // Without a leading letter, or with another character before the colon, the text has no
    // scheme: "1a:b" stays whole. "host:80/x" does pass the test and yields the scheme "host".
    if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + colon,
                    [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
        parts.scheme = lower_ascii(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        parts.has_authority = true;
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        parts.authority = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        const std::string& a = parts.authority;
        bool open = a.find('[') != std::string::npos, close = a.find(']') != std::string::npos;
        if (open != close) return std::nullopt;
    }
    // The fragment must come off before the query, because a "?" after the "#" belongs to the
    // fragment: "/p?a=1#x?y" gives the query "a=1" and the fragment "x?y".
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);

    std::string_view hostinfo = parts.authority;
    // The last "@" separates, so "a@b@h" gives the userinfo "a@b" and the host "h".
    auto at = hostinfo.rfind('@');
    if (at != std::string_view::npos) {
        parts.userinfo = std::string(hostinfo.substr(0, at));
        hostinfo.remove_prefix(at + 1);
    }
    auto open = hostinfo.find('[');
    std::string_view host, port_text;
    bool have_port = false;
    if (open != std::string_view::npos) {
        auto after = hostinfo.substr(open + 1);
        auto close = after.find(']');
        host = after.substr(0, close);
        auto tail = close == std::string_view::npos ? std::string_view() : after.substr(close + 1);
        auto c = tail.find(':');
        if (c != std::string_view::npos) {
            have_port = true;
            port_text = tail.substr(c + 1);
        }
        parts.bracketed = true;
        // The address parser takes no zone, so only the text before "%" is checked: "fe80::1%Eth0"
        // is tested as "fe80::1", and the zone stays in the host.
        std::string_view address = host.substr(0, host.find('%'));
        if (!platform::is_ipv6_literal(std::string(address))) return std::nullopt;
    } else {
        auto c = hostinfo.find(':');
        host = hostinfo.substr(0, c);
        if (c != std::string_view::npos) {
            have_port = true;
            port_text = hostinfo.substr(c + 1);
        }
    }
    auto zone = host.find('%');
    if (zone != std::string_view::npos) parts.host = lower_ascii(host.substr(0, zone)) + std::string(host.substr(zone));
    else parts.host = lower_ascii(host);
    // "h:" gives a port that is present but empty, "h" gives none; callers can tell the two apart.
    if (have_port) parts.port = std::string(port_text);
    return parts;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An escape needs two more characters. A cut-off or malformed one, such as "%4" at the end
        // or "%4G", is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                // Skipping the digits means decoded bytes are not read again: "%2541" becomes
                // "%41", and "%2B" stays a "+" even with plus_is_space.
                i += 2;
                continue;
            }
        }
        bytes += (plus_is_space && c == '+') ? ' ' : c;
    }
    // Checked only once all bytes are joined, since one character may span several escapes, as in
    // "%C3%A9".
    return utf8::sanitize(bytes);
}

QueryFields parse_query_all(std::string_view query) {
    QueryFields fields;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        std::string_view field = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        auto eq = field.find('=');
        // The first "=" splits, so "k=a=b" has the value "a=b". An empty name is kept, an empty
        // value is not.
        if (eq != std::string_view::npos && eq + 1 < field.size()) {
            fields.emplace_back(percent_decode(field.substr(0, eq), true), percent_decode(field.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return fields;
}

QueryFields parse_query_first(std::string_view query) {
    QueryFields all = parse_query_all(query), first;
    for (auto& field : all) {
        // Names are compared after decoding, so in "a=1&%61=2" the second field is a repeat.
        // Fields with empty values are already gone: "a=&a=2" yields "2".
        bool seen = std::any_of(first.begin(), first.end(), [&](const auto& f) { return f.first == field.first; });
        if (!seen) first.push_back(std::move(field));
    }
    return first;
}

std::optional<std::string> query_value(const QueryFields& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

std::size_t query_field_count(std::string_view query) {
    // Counts without parsing, so dropped fields count too: "a=1&&b" is 3, and an empty query is 1.
    return static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
}

}  // namespace kestrune
