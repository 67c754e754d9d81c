// The process's own standard input and output, reached without any buffering of the C or C++
// library: the guard reads its request and watches for the end of its input this way.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::platform {

// Up to `n` bytes of standard input as the system delivers them; 0 at its end or on a failure.
std::size_t read_stdin(char* buffer, std::size_t n);

// Writes all of `data` to standard output; false when the stream is broken.
bool write_stdout_all(std::string_view data);

// A write to a pipe whose reader has gone fails instead of ending the process.
void ignore_broken_pipe();

}  // namespace kestrune::platform
