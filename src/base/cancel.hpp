// A settable, waitable event: the cancellation flag (also the stop flag). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrune {

class CancelFlag {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or the time-out passes; returns whether it is set.
    bool wait(std::chrono::nanoseconds timeout) const;
    template <class Rep, class Period>
    bool wait(std::chrono::duration<Rep, Period> timeout) const {
        return wait(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace kestrune
