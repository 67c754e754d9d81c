// Runs a call on a thread with a small stack (a macOS worker thread has 512 KiB), so that a
// recursion the call should never make shows as a crash instead of passing on a large main stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>

namespace kestrune::testing {

inline constexpr std::size_t SMALL_STACK = 512 * 1024;

// Rethrows what `call` threw.
inline void on_small_stack(const std::function<void()>& call, std::size_t stack = SMALL_STACK) {
    struct Job {
        const std::function<void()>* call;
        std::exception_ptr failure;
    } job{&call, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            (*job->call)();
        } catch (...) {
            job->failure = std::current_exception();
        }
        return nullptr;
    };
    int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start a small-stack thread");
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace kestrune::testing
