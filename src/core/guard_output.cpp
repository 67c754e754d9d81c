/*
 * Gathers outgoing protocol lines in one buffer and passes them to a sink. report appends each
 * line; a non-access line is flushed by its own caller, while the first access line wakes the
 * gatherer thread, which waits briefly and writes the batch. A failed write drops the buffer,
 * silences later reports and sets the stop flag.
 */
#include "core/guard_output.hpp"

namespace kestrune {

GuardOutput::GuardOutput(Sink sink, CancelFlag& stop, std::chrono::milliseconds gather)
    : sink_(std::move(sink)), stop_(stop), gather_(gather), gatherer_([this] { gather_loop(); }) {}

GuardOutput::~GuardOutput() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    gatherer_.join();
    write_gathered();
}

void GuardOutput::report(const guard_protocol::Message& message) {
    const bool access = std::holds_alternative<guard_protocol::Access>(message);
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (broken_) return;
        first = gathered_.empty();
        guard_protocol::append_line(gathered_, message);
    }
    if (!access) write_gathered();
    else if (first) wake_.notify_one();
}

void GuardOutput::write_gathered() {
    // Taken before the text is swapped out; otherwise two threads could take batches in one order
    // and write them in the other.
    std::lock_guard order(write_mutex_);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (broken_) return;
        text.swap(gathered_);
    }
    if (text.empty() || sink_(text)) return;
    {
        std::lock_guard lock(mutex_);
        broken_ = true;
        gathered_.clear();
    }
    stop_.set();
}

void GuardOutput::gather_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || !gathered_.empty(); });
        if (ending_) return;
        // Let the lines that follow this one join it; an ending output writes at once.
        wake_.wait_for(lock, gather_, [&] { return ending_; });
        lock.unlock();
        write_gathered();
        lock.lock();
    }
}

}  // namespace kestrune
