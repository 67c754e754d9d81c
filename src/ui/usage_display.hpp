// The texts of the traffic strip and the traffic dialog, worked out away from Tk so that every
// figure can be checked against a table.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "core/telemetry.hpp"

namespace kestrune::ui {

struct UsageTexts {
    std::string remaining;  // the strip's right-hand text
    std::string detail;     // the dialog's plan line
    double percent = 0;     // the dialog's bar, 0 to 100
};

// The plan figures of a usage answer (null or anything else that carries no usable figures
// shows `status`).
UsageTexts usage_texts(const Json& answer, const std::string& status);

// "实时流量 · ↑ {up}/s   ↓ {down}/s" for the rates between two samples.
std::string rate_text(const TrafficCounters& previous, const TrafficCounters& latest, double seconds);

// `text` broken into lines no wider than `width` as `measure` gives widths: at its " · "
// separators first (a line ends where a separator was), within a part at its spaces only when
// the part alone is too wide, and never between an amount and its unit ("10.0 GiB"). A word
// wider than the line stays whole on a line of its own.
std::string wrap_detail(const std::string& text, int width, const std::function<int(const std::string&)>& measure);

// "本次连接累计" and one line of cumulative bytes per route.
std::string traffic_summary(const TrafficCounters& counters);

}  // namespace kestrune::ui
