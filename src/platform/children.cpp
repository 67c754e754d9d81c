#include "platform/children.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/errors.hpp"

namespace kestrune::platform {
namespace {

struct Owned {
    std::mutex mutex;
    bool ending = false;
    std::vector<std::weak_ptr<Process>> children;
};

Owned& owned() {
    // Never destroyed: a worker may still let go of a child while the process exits.
    static auto* set = new Owned;
    return *set;
}

}  // namespace

std::shared_ptr<Process> start_owned(const ProcessOptions& launch) {
    Owned& set = owned();
    // Started under the lock, so an ending scope either sees the child or the child never starts.
    std::lock_guard lock(set.mutex);
    if (set.ending) throw IoError("the process is ending its children");
    std::erase_if(set.children, [](const std::weak_ptr<Process>& child) { return child.expired(); });
    std::shared_ptr<Process> child = Process::start(launch);
    set.children.push_back(child);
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
    std::vector<std::shared_ptr<Process>> running;
    {
        std::lock_guard lock(set.mutex);
        set.ending = true;
        for (const auto& child : set.children)
            if (auto process = child.lock()) running.push_back(std::move(process));
        set.children.clear();
    }
    // Kill and poll are safe beside the owner's own calls: the owner finds the child ended.
    for (const auto& process : running)
        if (!process->poll()) process->kill_group();
    const auto deadline = std::chrono::steady_clock::now() + END_WAIT;
    for (const auto& process : running) {
        const auto left = deadline - std::chrono::steady_clock::now();
        process->wait_for(std::max<Duration>(Duration::zero(), std::chrono::duration_cast<Duration>(left)));
    }
}

}  // namespace kestrune::platform
