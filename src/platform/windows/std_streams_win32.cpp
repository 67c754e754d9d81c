#include <windows.h>

#include "platform/std_streams.hpp"

namespace kestrune::platform {

std::size_t read_stdin(char* buffer, std::size_t n) {
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(n), &got, nullptr)) return 0;
    return got;
}

bool write_stdout_all(std::string_view data) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

// Windows reports a broken pipe as a failed write; there is no signal to ignore.
void ignore_broken_pipe() {}

}  // namespace kestrune::platform
