/*
 * Starts a program without keeping any hold on it, and looks up the Windows folder and the current
 * process id. start_detached widens the UTF-8 arguments, quotes them into the single command line
 * Windows expects and passes an explicit list of inheritable handles to CreateProcessW. It returns
 * once the process is created, so the caller learns of a failed start but not of the child's exit
 * status.
 */
#include "platform/detached.hpp"

#include <windows.h>

#include <string>

#include "base/errors.hpp"

namespace kestrune::platform {

namespace {

std::wstring widen(const std::string& text) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    // Otherwise the first call measures and the second fills.
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) throw IoError("text is not UTF-8");
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// One argument in the form CommandLineToArgvW reads back unchanged.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An empty argument needs its quotes too, or it would vanish from the line and shift those
    // after it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Length of the current run of backslashes, held back because its meaning depends on what
    // follows: backslashes are literal unless the run ends at a quote.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Doubled to stay literal, plus one to escape the quote: one backslash before a quote
        // becomes three.
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

std::optional<std::string> windows_folder() {
    const DWORD size = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(L"SystemRoot", value.data(), size);
    // The measuring call counts the terminator, this one does not: C:\Windows gives 11, then 10. A
    // result of `size` or more means the variable grew in between.
    if (written == 0 || written >= size) return std::nullopt;
    value.resize(written);
    return narrow(value);
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw IoError("no program to start");
    const std::wstring program = widen(argv[0]);
    std::wstring line;
    for (const std::string& arg : argv) append_argument(line, widen(arg));

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) throw IoError("cannot open the null device");

    // Only the null device is handed down, so the child holds none of the client's files or locks.
    SIZE_T list_size = 0;
    // This call is expected to fail; it only reports how large the buffer must be.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::string list_buffer(list_size, '\0');
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    // The list keeps a pointer to null_device, not a copy, so that variable must live until the
    // list is deleted.
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device, sizeof(null_device),
                                   nullptr, nullptr)) {
        CloseHandle(null_device);
        throw IoError("cannot prepare the child's handles");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device;
    startup.StartupInfo.hStdOutput = null_device;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info{};
    // The handle list works only with inheritance set to TRUE and the extended-startup flag. The
    // command line must be a writable buffer, because CreateProcessW may modify it.
    const BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
    // Read before the cleanup calls, which may overwrite it.
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(null_device);
    if (!started) throw IoError("cannot start the program (error " + std::to_string(error) + ")");
    // Closing these handles does not end the child; it only releases this process's references.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

}  // namespace kestrune::platform
