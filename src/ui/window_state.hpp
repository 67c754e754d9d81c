// What the main window shows that its dialogs read. The window alone writes it; a dialog holds a
// const reference and asks for changes through its request callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/telemetry.hpp"
#include "ui/scale.hpp"

namespace kestrune::ui {

// A good counter sample: (monotonic completion time in seconds, counters).
using TrafficSample = std::pair<double, TrafficCounters>;

struct WindowState {
    bool connected = false;
    bool busy = false;  // a connection action runs
    bool closing = false;
    bool mac = false;  // the family's layout and keys
    // The display's factor against 96 dpi, read once when the window is made: every size the
    // window and its dialogs set.
    Scale scale;
    // The toolkit variables of the status line, the live rate and the plan's figures.
    std::string status, transfer, usage_detail, usage_percent;
    // The guard whose counters are shown, and its last good sample.
    std::optional<std::uint64_t> traffic_owner;
    std::optional<TrafficSample> traffic_sample;
};

}  // namespace kestrune::ui
