#include "base/cancel.hpp"

#include <algorithm>

namespace kestrune {

void CancelFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        // Under the lock, so that a link's end waits until no set is still reaching its target.
        for (CancelFlag* target : links_) target->set();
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

void CancelFlag::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
}

bool CancelFlag::wait(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    // A zero or negative time-out just polls the flag.
    if (timeout <= std::chrono::nanoseconds::zero()) return set_;
    changed_.wait_for(lock, timeout, [this] { return set_; });
    return set_;
}

CancelLink::CancelLink(const CancelFlag& source, CancelFlag& target) : source_(source), target_(target) {
    std::lock_guard lock(source_.mutex_);
    source_.links_.push_back(&target_);
    if (source_.set_) target_.set();
}

CancelLink::~CancelLink() {
    std::lock_guard lock(source_.mutex_);
    source_.links_.erase(std::find(source_.links_.begin(), source_.links_.end(), &target_));
}

}  // namespace kestrune
