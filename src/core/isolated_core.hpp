// One core beside the connection's, for a speed test or the self-test's egress check: on a fresh
// loopback port, without lease or routing, its egress proved before it is used.
#pragma once

#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "core/guard_protocol.hpp"

namespace kestrune {

struct IsolatedRun {
    std::string xray;  // path of the core
    std::string link;  // the node link
    const CancelFlag& stop;
    // Called on the calling thread with the ready report; the core runs until it returns.
    std::function<void(const guard_protocol::Ready&)> on_ready;
    // The guard the core runs under on the macOS family; empty: Guard::default_command().
    std::string guard_command = {};
};

// On the macOS family the core runs under a guard process of its own, which ends it within a
// moment of this process's death, however it dies; on Windows it runs in this process, under
// the kill-on-close job that does the same. Returns once `on_ready` has returned, or without
// calling it when stopped first. Fails with the code the core's start failed with (as `run`
// does), or an IoError when its guard ended without one.
void run_isolated(const IsolatedRun& options);

}  // namespace kestrune
