/*
 * Keeps the newest records in a vector that grows to CAPACITY and is then overwritten in a circle.
 * Both appends lock the mutex and fill the slot next_slot hands out, and readers copy under the
 * same lock. next_slot and ordered don't lock, so their caller must hold the mutex.
 */
#include "core/access_log.hpp"

#include <cstddef>
#include <utility>

namespace kestrune {

AccessEntry& AccessLog::next_slot() {
    ++appended_;
    ++changes_;
    if (entries_.size() < CAPACITY) return entries_.emplace_back();
    AccessEntry& oldest = entries_[first_];
    // With 500 records and `first_` at 499, the new record takes entry 499 and `first_` wraps to
    // 0.
    first_ = (first_ + 1) % CAPACITY;
    return oldest;
}

void AccessLog::append(AccessEntry entry) {
    std::lock_guard lock(mutex_);
    next_slot() = std::move(entry);
}

void AccessLog::append_view(const AccessView& entry) {
    std::lock_guard lock(mutex_);
    AccessEntry& slot = next_slot();
    for (std::size_t i = 0; i < entry.size(); ++i) slot[i].assign(entry[i]);
}

std::uint64_t AccessLog::appended() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

std::vector<AccessEntry> AccessLog::ordered() const {
    std::vector<AccessEntry> copy;
    copy.reserve(entries_.size());
    copy.insert(copy.end(), entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end());
    copy.insert(copy.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first_));
    return copy;
}

std::vector<AccessEntry> AccessLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return ordered();
}

std::optional<std::vector<AccessEntry>> AccessLog::snapshot_if_changed(std::uint64_t& seen) const {
    std::lock_guard lock(mutex_);
    if (seen == changes_) return std::nullopt;
    seen = changes_;
    return ordered();
}

void AccessLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    first_ = 0;
    // Counted on, not reset, so a viewer holding an earlier number sees the emptying as a change.
    ++changes_;
}

std::size_t AccessLog::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kestrune
