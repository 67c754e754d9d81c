#include "platform/quit_signals.hpp"

#include <atomic>

namespace kestrune::platform {

namespace {

// Lock-free, so the handler may set it.
std::atomic<bool> quit_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_quit_signal(int) { quit_signal.store(true); }

// A signal the process was started with ignored (nohup, a background job) stays ignored.
void (*catch_signal(int number))(int) {
    auto* previous = std::signal(number, on_quit_signal);
    if (previous == SIG_IGN) std::signal(number, SIG_IGN);
    return previous;
}

}  // namespace

QuitSignals::QuitSignals() {
    quit_signal.store(false);
    previous_int_ = catch_signal(SIGINT);
    previous_term_ = catch_signal(SIGTERM);
}

QuitSignals::~QuitSignals() {
    std::signal(SIGINT, previous_int_ == SIG_ERR ? SIG_DFL : previous_int_);
    std::signal(SIGTERM, previous_term_ == SIG_ERR ? SIG_DFL : previous_term_);
}

bool QuitSignals::requested() { return quit_signal.load(); }

}  // namespace kestrune::platform
