#include "platform/children.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/errors.hpp"

namespace kestrune::platform {
namespace {

struct Child {
    std::weak_ptr<Process> process;
    OwnedEnd end;
};

struct Owned {
    std::mutex mutex;
    bool ending = false;
    std::vector<Child> children;
};

Owned& owned() {
    // Never destroyed: a worker may still let go of a child while the process exits.
    static auto* set = new Owned;
    return *set;
}

}  // namespace

std::shared_ptr<Process> start_owned(const ProcessOptions& launch, OwnedEnd end) {
    Owned& set = owned();
    // Started under the lock, so an ending scope either sees the child or the child never starts.
    std::lock_guard lock(set.mutex);
    if (set.ending) throw IoError("the process is ending its children");
    std::erase_if(set.children, [](const Child& child) { return child.process.expired(); });
    std::shared_ptr<Process> child = Process::start(launch);
    set.children.push_back({child, end});
    return child;
}

ChildrenScope::ChildrenScope() {
    Owned& set = owned();
    std::lock_guard lock(set.mutex);
    set.ending = false;
}

ChildrenScope::~ChildrenScope() { end(); }

void ChildrenScope::end() noexcept {
    Owned& set = owned();
    std::vector<std::pair<std::shared_ptr<Process>, OwnedEnd>> running;
    {
        std::lock_guard lock(set.mutex);
        set.ending = true;
        for (const auto& child : set.children)
            if (auto process = child.process.lock()) running.emplace_back(std::move(process), child.end);
        set.children.clear();
    }
    const auto wait_until = [](Process& process, std::chrono::steady_clock::time_point until) {
        const auto left = until - std::chrono::steady_clock::now();
        process.wait_for(std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(left)));
    };
    // Kill, poll and closing the input are safe beside the owner's own calls: the owner finds the
    // child ended.
    for (const auto& [process, end] : running) {
        if (process->poll()) continue;
        if (end == OwnedEnd::close_input) process->close_input();
        else process->kill_group();
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [process, end] : running) {
        if (end != OwnedEnd::close_input) continue;
        wait_until(*process, start + STOP_WAIT);
        if (!process->poll()) process->kill_group();
    }
    for (const auto& [process, end] : running) wait_until(*process, start + END_WAIT);
}

}  // namespace kestrune::platform
