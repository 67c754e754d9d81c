// Child processes with pipes. Handles are never inherited by children beyond the three
// standard streams that are asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace kestrune::platform {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    bool stdin_pipe = false;        // otherwise the null device
    bool stdout_pipe = false;       // otherwise the null device
    bool stderr_inherit = false;    // otherwise the null device
    std::vector<std::pair<std::string, std::string>> extra_env;
    bool new_session = false;  // POSIX: a session and process group of its own
    unsigned long flags = 0;   // Windows creation flags
};

class Process {
public:
    // Starts the child; an IoError when it cannot be started.
    static std::unique_ptr<Process> start(const ProcessOptions& launch);
    virtual ~Process() = default;

    virtual long pid() const = 0;
    // Writes all of `data` to the child's input; an IoError when the pipe is broken.
    virtual void write_input(std::string_view data) = 0;
    virtual void close_input() = 0;
    // Reads up to n bytes of the child's output; 0 at its end. Blocks.
    virtual std::size_t read_output(char* buffer, std::size_t n) = 0;
    // Longest line read_line returns, its line feed not counted.
    static constexpr std::size_t LINE_LIMIT = 65536;
    // The next line of output without its line feed; false at the end with nothing left. A
    // longer line is dropped up to its line feed without being held.
    bool read_line(std::string& line);
    std::string read_all_output();
    virtual void close_output() = 0;

    // Exit status once ended (a negative signal number when killed by one).
    virtual std::optional<int> poll() = 0;
    virtual std::optional<int> wait_for(Duration timeout) = 0;
    int wait();
    // For a child that writes many small lines (the core's access log): after a read that
    // brought less than half a buffer, wait `pause` before reading again, so that the lines
    // written meanwhile arrive in one read instead of one wake-up each. Zero reads at once.
    void gather_output(Duration pause) { gather_pause_ = pause; }
    virtual void kill() = 0;
    // The child's whole process group when it was started in a session of its own.
    virtual void kill_group() = 0;

private:
    std::string pending_;
    std::size_t start_ = 0;    // pending_ before this is already returned
    std::size_t scanned_ = 0;  // pending_ from start_ to this holds no line feed
    bool dropping_ = false;    // inside an over-long line
    bool ended_ = false;
    std::size_t read_gathered(char* buffer, std::size_t n);
    Duration gather_pause_{};
    bool short_read_ = false;
};

// Waits up to `limit` of `clock`'s time for `process` to end, by looking: every quarter
// millisecond for its first 25 ms (a child told to end mostly ends within milliseconds), then
// every 10 ms. For the families whose children can only be looked at.
std::optional<int> wait_by_looking(Process& process, const Clock& clock, Duration limit);

}  // namespace kestrune::platform
