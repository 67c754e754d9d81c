// The window's events: a closed set of typed values that any thread posts and the UI thread's
// tick takes. Being a variant, a producer cannot post a payload of the wrong shape, and the
// window's handler fails to compile when it misses one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_text.hpp"
#include "core/telemetry.hpp"
#include "core/updater.hpp"

namespace kestrune::ui {

// Tray menu: "显示主界面".
struct TrayShowEvent {};
// Tray menu: "退出程序".
struct TrayExitEvent {};
// Tray menu: the connection button's command; `offered` is the text the menu showed, so that a
// choice made on a menu that the state has since outrun does nothing.
struct TrayToggleEvent {
    std::string offered;
};
// The shell has shown the tray's one-time balloon.
struct TrayHintShownEvent {};

// A traffic counter sample. `guard` is the identity (Guard::id) of the guard whose core was
// asked; `sample_time` the monotonic time in seconds after the query returned.
struct TrafficEvent {
    std::uint64_t guard = 0;
    double sample_time = 0;
    std::optional<TrafficCounters> counters;  // absent when the query failed
};

// A plan usage answer of the given generation; `answer` is null when there is none.
struct UsageEvent {
    long long generation = 0;
    Json answer;
    std::string status;
};

// The connection worker's progress text.
struct ProgressEvent {
    std::string text;
};

// Update worker: a download's progress, in bytes.
struct UpdateProgressEvent {
    std::string version;
    std::int64_t received = 0;
    std::int64_t total = 0;
};
// Update worker: a check or download ended with this message.
struct UpdateStatusEvent {
    std::string text;
};
// Update worker: the installed version is the newest.
struct UpdateCurrentEvent {
    std::string text;
};
// Update worker: a downloaded and verified installer.
struct UpdateReadyEvent {
    std::string installer;
    Release release;
};

// The connected guard has reported that it ends; the tick that takes it looks at the guard.
struct GuardReportEvent {};

// The three events that end a connection action; exactly one ends each started action.
struct ConnectedEvent {
    std::string address;  // the exit address the guard reported
};
struct DoneEvent {
    std::string text;
};
struct ErrorEvent {
    std::string text;  // a user message, never a bare code
};

// The closing sequence's restore of the system proxy has ended; `confirmed` when it succeeded.
struct RestoredEvent {
    bool confirmed = false;
};

using Event = std::variant<TrayShowEvent, TrayExitEvent, TrayToggleEvent, TrayHintShownEvent, TrafficEvent, UsageEvent,
                           ProgressEvent, UpdateProgressEvent, UpdateStatusEvent, UpdateCurrentEvent, UpdateReadyEvent,
                           GuardReportEvent, ConnectedEvent, DoneEvent, ErrorEvent, RestoredEvent>;

// The update worker's events, which a closing window drops.
template <class T>
concept UpdateEvent = std::is_same_v<T, UpdateProgressEvent> || std::is_same_v<T, UpdateStatusEvent> ||
    std::is_same_v<T, UpdateCurrentEvent> || std::is_same_v<T, UpdateReadyEvent>;

// First in, first out; many producers, one consumer.
class EventQueue {
public:
    void post(Event event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        if (on_post_) on_post_();
    }
    // Runs on the posting thread after each post, under the queue's lock, so that once it has
    // been replaced no post is still calling the old one. It must not block nor post.
    void on_post(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_post_ = std::move(hook);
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
    std::function<void()> on_post_;
};

}  // namespace kestrune::ui
