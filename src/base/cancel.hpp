// A settable, waitable event: the cancellation flag (also the stop flag). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrune {

class CancelFlag {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set.
    void wait() const;
    // Waits until the flag is set or the time-out passes; returns whether it is set.
    bool wait(std::chrono::nanoseconds timeout) const;
    template <class Rep, class Period>
    bool wait(std::chrono::duration<Rep, Period> timeout) const {
        return wait(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    }

private:
    friend class CancelLink;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
    mutable std::vector<class CancelFlag*> links_;  // the targets of live links from this flag
};

// While it lives, setting `source` sets `target` too (at once when `source` is set already), so
// that one thread can wait for either of two flags on the target without polling. A target must
// not link back to its source.
class CancelLink {
public:
    CancelLink(const CancelFlag& source, CancelFlag& target);
    ~CancelLink();
    CancelLink(const CancelLink&) = delete;
    CancelLink& operator=(const CancelLink&) = delete;

private:
    const CancelFlag& source_;
    CancelFlag& target_;
};

}  // namespace kestrune
