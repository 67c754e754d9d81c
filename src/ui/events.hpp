// The window's event queue: (name, value) pairs from any thread, taken by the UI thread's tick.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/telemetry.hpp"

namespace kestrune::ui {

struct Event {
    std::string name;
    std::any value;  // empty for null
};

// The "traffic" event's value: (guard identity, sample time, counters or null).
using TrafficEvent = std::tuple<std::optional<std::uint64_t>, std::chrono::nanoseconds, std::optional<TrafficCounters>>;

class EventQueue {
public:
    void post(std::string name, std::any value = {}) {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::move(name), std::move(value)});
    }
    // Never waits.
    std::optional<Event> take() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        Event event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::mutex mutex_;
    std::deque<Event> events_;
};

}  // namespace kestrune::ui
