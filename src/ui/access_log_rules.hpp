// The access-log listing's rules, apart from Tk: the line a record shows as, which lines a
// filter keeps, and how little of the listing a refresh has to change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_log.hpp"

namespace kestrune::ui {

// "{timestamp}  accepted  {destination}  [client >> {route}]"
std::string display_line(const AccessEntry& record);

// Full Unicode case folding of UTF-8 text (invalid sequences become U+FFFD).
std::string fold_case(std::string_view text);

// The filter box's text, trimmed and folded. A route name filters by route; any other text
// keeps the lines it occurs in; empty keeps everything.
struct LogFilter {
    std::string keyword;
    bool route = false;
};
LogFilter log_filter(std::string_view text);

// The display lines of the records the filter keeps, in order.
std::vector<std::string> filtered_rows(const std::vector<AccessEntry>& records, const LogFilter& filter);

// How to bring a listing that shows `shown` in line with `rows`.
struct RenderPlan {
    bool unchanged = false;    // rows equal shown: the widget is not touched
    std::size_t removed = 0;   // lines deleted from the top when lines are retained
    std::size_t retained = 0;  // lines kept; 0 means the whole listing is rewritten
    // rows from position `retained` on are appended.
};
RenderPlan plan_render(const std::vector<std::string>& shown, const std::vector<std::string>& rows, bool reset);

// The line to show at the top when automatic scrolling is off, given the line that was there.
int kept_top_line(const RenderPlan& plan, int top);

}  // namespace kestrune::ui
