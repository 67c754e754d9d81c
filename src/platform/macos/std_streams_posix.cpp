/*
 * Reads and writes the standard streams through their descriptors, resuming after signals. Reading
 * returns 0 for end of input and for failure alike.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/std_streams.hpp"

namespace kestrune::platform {

std::size_t read_stdin(char* buffer, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(0, buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return 0;
    }
}

bool write_stdout_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(1, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// With the signal ignored, write_stdout_all() returns false on a closed pipe and the process lives
// on.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrune::platform
