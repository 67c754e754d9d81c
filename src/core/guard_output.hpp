// The guard's side of the pipe: every line whole and in the order it was reported, with the
// access lines that pile up under heavy traffic gathered into one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.hpp"
#include "core/guard_protocol.hpp"

namespace kestrune {

class GuardOutput {
public:
    // Writes all of its text; false when the stream is broken.
    using Sink = std::function<bool(std::string_view)>;

    // How long an access line may wait for others to share its write. Stage, ready and error
    // lines never wait: each is written at once, after whatever was gathered before it.
    static constexpr std::chrono::milliseconds GATHER{5};

    // A failed write sets `stop`: a broken output is the guard's stop request.
    GuardOutput(Sink sink, CancelFlag& stop, std::chrono::milliseconds gather = GATHER);
    ~GuardOutput();  // writes what is still gathered
    GuardOutput(const GuardOutput&) = delete;
    GuardOutput& operator=(const GuardOutput&) = delete;

    // Never fails; callable from any thread.
    void report(const guard_protocol::Message& message);

private:
    void write_gathered();
    void gather_loop();

    Sink sink_;
    CancelFlag& stop_;
    const std::chrono::milliseconds gather_;
    std::mutex write_mutex_;  // held across a write, so that writes leave in the order taken
    std::mutex mutex_;        // guards the fields below
    std::condition_variable wake_;
    std::string gathered_;
    bool broken_ = false;
    bool ending_ = false;
    std::thread gatherer_;
};

}  // namespace kestrune
