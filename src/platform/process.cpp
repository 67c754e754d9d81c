#include "platform/process.hpp"

#include <chrono>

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
        std::size_t n = read_output(buf, sizeof buf);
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

}  // namespace kestrune::platform
