/*
 * Supplies the process's time source: real or scaled time, reached through one mutex-guarded
 * pointer that falls back to the real clock while empty. Waits rest on CancelFlag, so a set flag
 * ends them early.
 */
#include "base/clock.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune {

Duration SteadyClock::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool SteadyClock::wait(const CancelFlag& flag, Duration d) const { return flag.wait(d); }

ScaledClock::ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}

Duration ScaledClock::now() const {
    auto real = std::chrono::steady_clock::now() - origin_;
    return Duration(static_cast<Duration::rep>(static_cast<double>(real.count()) * factor_));
}

bool ScaledClock::wait(const CancelFlag& flag, Duration d) const {
    // Clock time becomes real time by dividing: at factor 10, a 30 s wait blocks for 3 s.
    return flag.wait(Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) / factor_)));
}

namespace {
std::mutex clock_mutex;
std::shared_ptr<const Clock> current_clock;
const SteadyClock steady_clock_instance;
}  // namespace

const Clock& clock() {
    std::lock_guard lock(clock_mutex);
    // A replaced clock stays alive for the process: tests install one before any use.
    return current_clock ? *current_clock : steady_clock_instance;
}

void set_clock(std::shared_ptr<const Clock> replacement) {
    static std::vector<std::shared_ptr<const Clock>> retired;  // keeps references handed out valid
    std::lock_guard lock(clock_mutex);
    if (current_clock) retired.push_back(current_clock);
    current_clock = std::move(replacement);
}

std::int64_t round_milliseconds(Duration d) {
    using std::chrono::nanoseconds;
    const std::int64_t ns = d.count();
    std::int64_t q = ns / 1'000'000, r = ns % 1'000'000;
    // Division truncates towards zero, so a negative remainder is shifted to make q the floor:
    // -1.5 ms gives q = -2 and r = 500,000, a tie that stays at the even -2.
    if (r < 0) {
        r += 1'000'000;
        q -= 1;
    }
    if (r > 500'000 || (r == 500'000 && (q % 2 != 0))) ++q;
    return q;
}

}  // namespace kestrune
