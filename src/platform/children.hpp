// The children a process must not leave behind when it exits (the window's isolated cores and
// statistics queries), whichever worker thread started them: each stays known from its start
// until its owner lets go of it, so that the end of the process's `ChildrenScope` can kill and
// reap whatever still runs, however far its owner has got.
#pragma once

#include <memory>

#include "base/clock.hpp"
#include "platform/process.hpp"

namespace kestrune::platform {

// How the end of a `ChildrenScope` ends a child: killed at once (with its process group), or
// asked to stop by the end of its input and killed only when it has not ended by then, for a
// child that has its own clean-up to make (a guard that ends its core and removes its record).
enum class OwnedEnd { kill, close_input };

// Starts a child that the end of a `ChildrenScope` ends when it still runs then. The child is
// known for as long as a copy of the result lives. IoError when it cannot be started, and when
// the scope has ended, so that no worker starts a child that the process would leave behind.
std::shared_ptr<Process> start_owned(const ProcessOptions& launch, OwnedEnd end = OwnedEnd::kill);

// For its life, owned children may start (as they may in a process that never opens one).
// `end()`, at the latest its destructor, ends every owned child that still runs as it was started
// to be ended (a kill takes its process group where it leads one; one asked to stop has up to
// `STOP_WAIT`), waits for each to end up to `END_WAIT` in all, and refuses later starts until the
// next scope opens.
class ChildrenScope {
public:
    static constexpr auto END_WAIT = std::chrono::seconds(5);
    static constexpr auto STOP_WAIT = std::chrono::seconds(3);
    ChildrenScope();
    ~ChildrenScope();
    ChildrenScope(const ChildrenScope&) = delete;
    ChildrenScope& operator=(const ChildrenScope&) = delete;
    void end() noexcept;
};

}  // namespace kestrune::platform
