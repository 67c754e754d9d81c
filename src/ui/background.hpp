// Work off the UI thread: each job runs on a detached thread of its own, so a worker never keeps
// the process alive, and ends in one event posted to its owner's queue. The jobs of one owner
// share its stop flag, which the owner sets to end them at their next stop point, and which its
// end sets too. A job uses only what it captures and the flag, so one still running when its
// owner has gone touches nothing that went with it; the event it posts then reaches nobody.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/cancel.hpp"
#include "ui/events.hpp"

namespace kestrune::ui {

class Background {
public:
    explicit Background(std::shared_ptr<EventQueue> events) : events_(std::move(events)) {}
    ~Background() { stop_->set(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // `job` takes the stop flag or nothing, and returns the event to post, or an optional one
    // (nothing to post: a job that was stopped, or one that posts its own events).
    template <class Job>
    void run(Job job) {
        std::thread([events = events_, stop = stop_, job = std::move(job)]() mutable {
            auto result = [&] {
                if constexpr (std::is_invocable_v<Job&, const CancelFlag&>) return job(std::as_const(*stop));
                else return job();
            }();
            if constexpr (std::is_same_v<decltype(result), std::optional<Event>>) {
                if (result) events->post(std::move(*result));
            } else {
                events->post(Event(std::move(result)));
            }
        }).detach();
    }

    // The jobs' stop flag: set, it ends them at their next stop point; cleared, the next ones run.
    CancelFlag& stop_flag() { return *stop_; }
    const CancelFlag& stop_flag() const { return *stop_; }

private:
    const std::shared_ptr<EventQueue> events_;
    const std::shared_ptr<CancelFlag> stop_ = std::make_shared<CancelFlag>();
};

}  // namespace kestrune::ui
