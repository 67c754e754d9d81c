// The one platform selection. Everything outside platform/ reaches the operating system
// through the seams declared here and in the other headers of this folder.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kestrune::platform {

// True on the macOS family (the development platform on Linux included), false on Windows.
extern const bool IS_MAC;
// Creation flags for every child started without a window of its own.
extern const unsigned long PROCESS_FLAGS;
// Font family of every window style (Linux needs one that covers the Chinese texts).
extern const char* const UI_FONT_FAMILY;

// False on a product build for a system other than Windows and macOS.
bool supported_system();
// Packaged build (installed client) as against a development run; fixed at build time.
bool packaged_build();

// The command-line arguments as UTF-8 text, the executable's name first.
std::vector<std::string> arguments(int argc, char** argv);

// Path of the running executable.
std::string executable_path();

// Gives the window process the application identity its Start-menu entry carries, so that the
// taskbar groups and pins the running window with the entry (nothing on the macOS family).
void adopt_app_identity();

// Write to the standard streams when the process has them (a packaged Windows client may not).
void write_stderr_line(const std::string& line);
void write_stderr_text(const std::string& text);
void write_stdout(const std::string& text);
// A short notice for a person who started a program of the client by hand: a box on Windows
// when the process has no standard error to write it to (a window program started from
// Explorer), the standard error otherwise.
void tell_user(const std::string& text);

// Hands the memory the allocator holds free back to the system, as far as it can; for the
// moments when much was just freed and will not be needed again soon.
void release_free_memory();

// The local broken-down time of a Unix time; safe to call from any thread.
std::tm local_time(std::time_t time);

}  // namespace kestrune::platform
