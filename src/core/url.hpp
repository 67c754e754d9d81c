// URL splitting and query parsing shared by node links, the service origin, the redirect
// listener and access records. Each caller applies its own checks to the parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

struct UrlParts {
    std::string scheme;                   // lower case; empty when the text has none
    bool has_authority = false;           // the text had "//" after the scheme
    std::string authority;                // between "//" and the first "/", "?" or "#"
    std::optional<std::string> userinfo;  // everything before the authority's last "@"
    std::string host;                     // lower case (an IPv6 zone keeps its case), no brackets
    bool bracketed = false;               // the host was written in square brackets
    std::optional<std::string> port;      // text after the host's ":"; absent without a ":"
    std::string path;
    std::optional<std::string> query;     // after the first "?" before the fragment
    std::optional<std::string> fragment;  // after the first "#"
};

// Splits a URL. Leading spaces and control characters (U+0000 to U+0020) are dropped and every
// tab, carriage return and line feed is removed first. Fails (nullopt) when a bracket lacks its
// partner or a bracketed host is not an IPv6 address.
std::optional<UrlParts> split_url(std::string_view url);

// Percent escapes decoded as UTF-8 (an invalid sequence becomes U+FFFD); with plus_is_space a
// "+" becomes a space first.
std::string percent_decode(std::string_view text, bool plus_is_space);

using QueryFields = std::vector<std::pair<std::string, std::string>>;

// Fields separated by "&" only; a field without "=" or with an empty value is dropped; "+" and
// percent escapes are decoded in names and values. Every value of a repeated name is kept in order.
QueryFields parse_query_all(std::string_view query);

// The same, keeping only the first value of each name.
QueryFields parse_query_first(std::string_view query);

// The value of a name among parsed fields (the first one).
std::optional<std::string> query_value(const QueryFields& fields, std::string_view name);

// Number of fields a query holds for limits: its "&" separators plus one.
std::size_t query_field_count(std::string_view query);

}  // namespace kestrune
