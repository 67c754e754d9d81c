/*
 * Keeps one flag under a mutex and signals a condition variable on each set, so waiting threads
 * wake early.
 */
#include "base/cancel.hpp"

namespace kestrune {

void CancelFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void CancelFlag::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool CancelFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool CancelFlag::wait(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    // A zero or negative time-out just polls the flag.
    if (timeout <= std::chrono::nanoseconds::zero()) return set_;
    changed_.wait_for(lock, timeout, [this] { return set_; });
    return set_;
}

}  // namespace kestrune
