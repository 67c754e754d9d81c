// Process-level facts on Windows: the command line is taken from the system in UTF-16 (the
// C runtime's argv is in the ANSI code page and loses characters), the executable's own path,
// the process's application identity, a notice for whoever started it, the heap's free pages.
#include <windows.h>
#include <malloc.h>
#include <shellapi.h>
#include <shobjidl.h>

#include "platform/platform.hpp"
#include "platform/windows/win32_text.hpp"

namespace kestrune::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(windows::to_utf8(wide[i]));
    LocalFree(wide);
    return out;
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A full buffer means the path was cut short.
        if (n < buffer.size()) {
            buffer.resize(n);
            return windows::to_utf8(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

void adopt_app_identity() {
    // Without it the taskbar would still group the window, only not with a pinned Start-menu
    // entry: nothing to report.
    SetCurrentProcessExplicitAppUserModelID(L"" KESTRUNE_APP_USER_MODEL_ID);
}

void tell_user(const std::string& text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error && error != INVALID_HANDLE_VALUE) return write_stderr_line(text);
    MessageBoxW(nullptr, windows::to_wide(text).c_str(), L"Kestrune", MB_OK | MB_ICONINFORMATION);
}

// The C runtime's heap gives its free pages back to the system.
void release_free_memory() { _heapmin(); }

}  // namespace kestrune::platform
