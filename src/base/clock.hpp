// The monotonic clock behind every time limit and interval. Tests replace it with a scaled
// clock so that production intervals (30 s probes, 300 s pairing) run in a fraction of the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/cancel.hpp"

namespace kestrune {

using Duration = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Time since an arbitrary fixed point, in the clock's own (possibly scaled) time.
    virtual Duration now() const = 0;
    // Waits for `d` of clock time or until the flag is set; returns whether it is set.
    virtual bool wait(const CancelFlag& flag, Duration d) const = 0;
    void sleep(Duration d) const {
        CancelFlag never;
        wait(never, d);
    }
    double seconds() const { return std::chrono::duration<double>(now()).count(); }
};

// The real monotonic clock.
class SteadyClock final : public Clock {
public:
    Duration now() const override;
    bool wait(const CancelFlag& flag, Duration d) const override;
};

// Runs `factor` times faster than the real clock: a 30 s interval takes 30/factor real seconds.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor);
    Duration now() const override;
    bool wait(const CancelFlag& flag, Duration d) const override;

private:
    double factor_;
    std::chrono::steady_clock::time_point origin_;
};

// The clock in force for the process; tests may install another one.
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> replacement);  // nullptr restores the real clock

// Whole milliseconds of a duration, rounded to nearest with halves to even.
std::int64_t round_milliseconds(Duration d);

}  // namespace kestrune
