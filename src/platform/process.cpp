/*
 * Splits a child's output into lines, collects it whole and waits for the child's end, on top of
 * the reads and polls a derived class supplies. read_line and read_all_output share one buffer and
 * one end mark, so a caller may take some lines first and the rest afterwards. Nothing here locks
 * that state, so only one thread at a time may read.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrune::platform {

bool Process::read_line(std::string& line) {
    for (;;) {
        // Only the bytes not searched yet: a long line costs one pass, not one per read.
        auto nl = pending_.find('\n', scanned_);
        if (nl != std::string::npos) {
            // A line of 65536 bytes is returned, one of 65537 dropped.
            const bool dropped = dropping_ || nl - start_ > LINE_LIMIT;
            if (!dropped) line.assign(pending_, start_, nl - start_);
            start_ = scanned_ = nl + 1;
            dropping_ = false;
            if (!dropped) return true;
            continue;
        }
        scanned_ = pending_.size();
        // dropping_ outlives the cleared buffer, so the tail of the long line is not taken for a
        // new one.
        if (dropping_ || pending_.size() - start_ > LINE_LIMIT) {
            dropping_ = true;
            pending_.clear();
            start_ = scanned_ = 0;
        }
        if (ended_) {
            if (start_ == pending_.size()) return false;
            // The last line may lack its line feed.
            line.assign(pending_, start_);
            pending_.clear();
            start_ = scanned_ = 0;
            return true;
        }
        // Lines already returned go once they are at least half the buffer: linear overall.
        if (start_ > 0 && start_ >= pending_.size() - start_) {
            // With 6000 of 10000 bytes returned, 4000 are moved.
            pending_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        char buf[8192];
        std::size_t n = read_gathered(buf, sizeof buf);
        if (n == 0) ended_ = true;
        else pending_.append(buf, n);
    }
}

std::string Process::read_all_output() {
    // Starts with what read_line had buffered but not returned.
    std::string out = pending_.substr(start_);
    pending_.clear();
    start_ = scanned_ = 0;
    dropping_ = false;
    char buf[8192];
    while (!ended_) {
        std::size_t n = read_output(buf, sizeof buf);
        if (n == 0) ended_ = true;
        else out.append(buf, n);
    }
    return out;
}

int Process::wait() {
    for (;;) {
        if (auto status = wait_for(std::chrono::hours(1))) return *status;
    }
}

std::size_t Process::read_gathered(char* buffer, std::size_t n) {
    if (short_read_ && gather_pause_ > Duration::zero()) std::this_thread::sleep_for(gather_pause_);
    std::size_t got = read_output(buffer, n);
    // With the 8192-byte buffer, fewer than 4096 bytes make the next read pause first.
    short_read_ = got < n / 2;
    return got;
}

std::optional<int> wait_by_looking(Process& process, const Clock& clock, Duration limit) {
    const Duration start = clock.now();
    for (;;) {
        // Looks before checking the limit, so a zero limit still gives one look.
        if (auto status = process.poll()) return status;
        const Duration now = clock.now();
        if (now - start >= limit) return std::nullopt;
        const Duration step = now - start < std::chrono::milliseconds(25) ? Duration(std::chrono::microseconds(250))
                                                                          : Duration(std::chrono::milliseconds(10));
        clock.sleep(std::min(step, limit - (now - start)));
    }
}

}  // namespace kestrune::platform
