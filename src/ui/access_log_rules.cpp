#include "ui/access_log_rules.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/utf8.hpp"
#include "core/routing.hpp"

namespace kestrune::ui {

namespace {

// The default branch covers the run U+2000 to U+200A; the zero-width U+200B just after it is not
// counted as space.
bool is_space(std::uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Surrounding white space, Unicode's included (an input method's full-width space).
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_space(utf8::decode_one(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over continuation bytes (10xxxxxx) to the start of the last character. For
        // U+3000, stored as E3 80 80, start moves from the final 80 to E3.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        // If the decoded character does not finish exactly at end, the tail is malformed and is
        // left in place.
        if (!is_space(utf8::decode_one(text, next)) || next != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string display_line(const AccessEntry& record) {
    const auto& [timestamp, route, destination] = record;
    std::string line;
    // The fixed pieces add up to 26 characters, so 30 spares a reallocation.
    line.reserve(timestamp.size() + destination.size() + route.size() + 30);
    line.append(timestamp).append("  accepted  ").append(destination).append("  [client >> ").append(route).append("]");
    return line;
}

std::string fold_case(std::string_view text) {
    // Folding leaves ASCII letters the only change inside ASCII; listings are nearly all ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::u16string source;
    for (std::size_t i = 0; i < text.size();)
        utf8::utf16_units(utf8::decode_one(text, i),
                          [&](std::uint32_t unit) { source.push_back(static_cast<char16_t>(unit)); });
    // Folding grows text by at most three times (U+0390 and friends).
    std::u16string folded(source.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), static_cast<int32_t>(folded.size()),
                                         reinterpret_cast<const UChar*>(source.data()),
                                         static_cast<int32_t>(source.size()), U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) return utf8::sanitize(text);
    folded.resize(static_cast<std::size_t>(length));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < folded.size(); ++i) {
        std::uint32_t cp = folded[i];
        if (utf8::is_high_surrogate(cp) && i + 1 < folded.size() && utf8::is_low_surrogate(folded[i + 1])) {
            cp = utf8::from_surrogates(cp, folded[i + 1]);
            ++i;
        }
        utf8::append(out, cp);
    }
    return out;
}

LogFilter log_filter(std::string_view text) {
    LogFilter filter{fold_case(trim(text)), false};
    // Only a keyword equal to a whole route name switches to route filtering; part of a name stays
    // a text search.
    filter.route = std::find(ROUTES.begin(), ROUTES.end(), filter.keyword) != ROUTES.end();
    return filter;
}

std::vector<std::string> filtered_rows(const std::vector<AccessEntry>& records, const LogFilter& filter) {
    std::vector<std::string> rows;
    rows.reserve(records.size());
    for (const auto& record : records) {
        if (filter.route) {
            // Route mode looks at the route field alone, so a destination containing the same word
            // does not match.
            if (record[1] == filter.keyword) rows.push_back(display_line(record));
            continue;
        }
        std::string line = display_line(record);
        // Both sides are folded, which makes the search ignore case. An empty keyword skips the
        // folding.
        if (filter.keyword.empty() || fold_case(line).find(filter.keyword) != std::string::npos)
            rows.push_back(std::move(line));
    }
    return rows;
}

RenderPlan plan_render(const std::vector<std::string>& shown, const std::vector<std::string>& rows, bool reset) {
    RenderPlan plan;
    if (rows == shown) {
        plan.unchanged = true;
        return plan;
    }
    if (reset || rows.empty() || shown.empty()) return plan;
    // With A B C shown and B C D wanted, the match is at index 1: one line removed, two retained,
    // and D left to append.
    const auto first = std::find(shown.begin(), shown.end(), rows.front());
    if (first == shown.end()) return plan;
    const auto removed = static_cast<std::size_t>(first - shown.begin());
    const std::size_t retained = shown.size() - removed;
    // Lines that dropped off must leave exactly the start of the new rows; anything else
    // (a cleared ring, a repeated line matched too early) rewrites the listing.
    if (retained > rows.size() || !std::equal(first, shown.end(), rows.begin())) return plan;
    plan.removed = removed;
    plan.retained = retained;
    return plan;
}

int kept_top_line(const RenderPlan& plan, int top) {
    if (plan.retained == 0) return 1;
    return std::max(1, top - static_cast<int>(plan.removed));
}

}  // namespace kestrune::ui
