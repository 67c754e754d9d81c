// Fixes the platform family once, at build time. This is the only file that decides it.
#include "platform/platform.hpp"

#include <cstdio>
#include <ctime>

namespace kestrune::platform {

#if defined(_WIN32)
extern const bool IS_MAC = false;
extern const unsigned long PROCESS_FLAGS = 0x08000000;  // CREATE_NO_WINDOW
extern const char* const UI_FONT_FAMILY = "Segoe UI";
bool supported_system() { return true; }
#elif defined(__APPLE__)
extern const bool IS_MAC = true;
extern const unsigned long PROCESS_FLAGS = 0;
extern const char* const UI_FONT_FAMILY = "Helvetica Neue";
bool supported_system() { return true; }
#else
// On Linux only the development platform runs: the macOS family against the stand-in helper.
extern const bool IS_MAC = true;
extern const unsigned long PROCESS_FLAGS = 0;
extern const char* const UI_FONT_FAMILY = "Noto Sans CJK SC";
bool supported_system() { return KESTRUNE_DEV_PLATFORM != 0; }
#endif

std::tm local_time(std::time_t time) {
    std::tm out{};
#if defined(_WIN32)
    localtime_s(&out, &time);
#else
    localtime_r(&time, &out);
#endif
    return out;
}

void write_stderr_text(const std::string& text) {
    if (!stderr) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void write_stderr_line(const std::string& line) { write_stderr_text(line + "\n"); }

void write_stdout(const std::string& text) {
    if (!stdout) return;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace kestrune::platform
