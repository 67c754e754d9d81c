// One access record and the connection's ring of the newest ones, which the guard handle's reader
// fills and the access-log view copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// One access record as it crosses the pipe: timestamp, route, destination.
using AccessEntry = std::array<std::string, 3>;
// The same record as parts of the line it was read from, valid while the line is.
using AccessView = std::array<std::string_view, 3>;

// The connection's ring of the newest access records, oldest dropped first. Thread-safe.
class AccessLog {
public:
    // The number of records kept; the log view's footer says it too.
    static constexpr std::size_t CAPACITY = 500;
    void append(AccessEntry entry);
    // The same from parts of a line: once the ring is full, the oldest record's strings take the
    // new one's text, so a steady stream of records of usual lengths allocates nothing.
    void append_view(const AccessView& entry);
    std::vector<AccessEntry> snapshot() const;
    // A copy only when the log changed since the copy `seen` names; `seen` then names this one.
    // Lets a view that refreshes often skip the copy while nothing arrives.
    std::optional<std::vector<AccessEntry>> snapshot_if_changed(std::uint64_t& seen) const;
    void clear();
    std::size_t size() const;
    // Records appended since the log was made, dropped ones included.
    std::uint64_t appended() const;

private:
    // The records in order from `first_`, wrapping around; at most CAPACITY of them.
    std::vector<AccessEntry> ordered() const;
    // The slot of the next record, the oldest one's once the ring is full.
    AccessEntry& next_slot();

    mutable std::mutex mutex_;
    std::vector<AccessEntry> entries_;
    std::size_t first_ = 0;
    std::uint64_t appended_ = 0;
    std::uint64_t changes_ = 1;  // every append and clear; a fresh viewer has seen 0
};

}  // namespace kestrune
