#include "platform/process.hpp"

#include <chrono>
#include <thread>

namespace kestrune::platform {

bool Process::read_line(std::string& line) {
    for (;;) {
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line.assign(pending_, 0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        if (ended_) {
            if (pending_.empty()) return false;
            line = std::move(pending_);
            pending_.clear();
            return true;
        }
        char buf[8192];
        std::size_t n = read_gathered(buf, sizeof buf);
        if (n == 0) ended_ = true;
        else pending_.append(buf, n);
    }
}

std::string Process::read_all_output() {
    std::string out = std::move(pending_);
    pending_.clear();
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
    short_read_ = got < n / 2;
    return got;
}

}  // namespace kestrune::platform
