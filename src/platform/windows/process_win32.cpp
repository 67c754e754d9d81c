// Windows child processes with anonymous pipes. Only the three standard handles reach the child:
// they are passed as fresh inheritable duplicates through PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
// so no other handle of the client (lock files, the job, other children's pipes) is inherited,
// whatever other threads start at the same time.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/process.hpp"
#include "platform/windows/win32_text.hpp"

namespace kestrune::platform {
namespace {

using windows::to_utf8;
using windows::to_wide;

std::string system_message(const std::string& what, DWORD code) {
    return what + ": system error " + std::to_string(code);
}

// Must directly follow the failed call, since a later system call may overwrite the error code.
[[noreturn]] void fail_last(const std::string& what) { throw IoError(system_message(what, GetLastError())); }

// Closes on scope exit unless released.
struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    // Win32 signals a missing handle as null or INVALID_HANDLE_VALUE; both become null, so the
    // other members test h alone.
    explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& o) noexcept : h(o.h) { o.h = nullptr; }
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        // Without this test a self-move would close the handle and lose it.
        if (this != &o) {
            reset();
            h = o.h;
            o.h = nullptr;
        }
        return *this;
    }
    ~OwnedHandle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() {
        HANDLE out = h;
        h = nullptr;
        return out;
    }
};

// Both ends not inheritable; the child's end is duplicated as inheritable only for the start.
void make_pipe(OwnedHandle& read_end, OwnedHandle& write_end) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) fail_last("CreatePipe");
    read_end = OwnedHandle(r);
    write_end = OwnedHandle(w);
}

// The copy and the source refer to the same pipe end, so both must be closed before the other side
// sees the pipe end.
OwnedHandle inheritable_copy(HANDLE source) {
    HANDLE copy = nullptr;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, source, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) fail_last("DuplicateHandle");
    return OwnedHandle(copy);
}

// Used for a stream without a pipe: reads end at once and writes are discarded. The handle is
// opened inheritable, as the handle list requires.
OwnedHandle null_device(bool for_reading) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_last("open NUL");
    return OwnedHandle(h);
}

// The quoting that CommandLineToArgvW and the C runtime undo: quotes around an argument with
// blanks or quotes, backslashes doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument is quoted as well, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Each pass counts a run of backslashes and then decides by the character after it. The loop
    // has no end condition here because a run at the very end still has to be written.
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        // The closing quote follows, so the run is doubled to keep that quote from being escaped:
        // two backslashes at the end become four.
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        // The doubled run reads back as the original one, and the extra backslash escapes the
        // quote: one backslash before a quote becomes three.
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += arg[i];
        }
    }
    line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    // The sizes are compared first because this form of std::equal reads b as far as a reaches.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// The current environment with the extra variables set (names compare without case, as
// Windows does), as a double-NUL-terminated block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::wstring> entries;
    if (LPWCH env = GetEnvironmentStringsW()) {
        // The block is a row of null-terminated strings ended by an empty one, so each step is the
        // length plus 1.
        for (LPWCH p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : extra) {
        std::wstring wname = to_wide(name);
        // Removes the inherited entry and also an earlier extra of the same name, so the last one
        // wins: Path=a followed by PATH=b leaves just PATH=b.
        std::erase_if(entries, [&](const std::wstring& e) {
            // "=C:=C:\..." entries (per-drive folders) start with '=' and never match a name.
            auto eq = e.find(L'=', 1);
            return eq != std::wstring::npos && same_name(std::wstring_view(e).substr(0, eq), wname);
        });
        entries.push_back(wname + L"=" + to_wide(value));
    }
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    // The last entry has its own null already; this one ends the list.
    block += L'\0';
    return block;
}

// A started child with its process handle and the client's pipe ends, which are null where no pipe
// was requested. io_mutex_ guards the input end and status_mutex_ the exit status, which is kept
// once known. Reading takes neither lock, so a blocked read does not hold up writing or waiting.
class Win32Process final : public Process {
public:
    Win32Process(OwnedHandle process, DWORD pid, OwnedHandle in, OwnedHandle out)
        : process_(std::move(process)), pid_(pid), in_(std::move(in)), out_(std::move(out)) {}

    long pid() const override { return static_cast<long>(pid_); }

    void write_input(std::string_view data) override {
        // Held for the whole write, so close_input waits for a write in progress; a child that
        // does not read its input can block both.
        std::lock_guard lock(io_mutex_);
        if (!in_.h) throw IoError("write to child: input is closed");
        while (!data.empty()) {
            // Pieces of at most 1 MiB fit the DWORD count, so 2.5 MiB goes out in three or more
            // writes.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
            DWORD written = 0;
            if (!WriteFile(in_.h, data.data(), chunk, &written, nullptr)) fail_last("write to child");
            data.remove_prefix(written);
        }
    }

    // Closing the write end is how the child learns that its input has ended.
    void close_input() override {
        std::lock_guard lock(io_mutex_);
        in_.reset();
    }

    // Blocks until output arrives or the pipe ends, and may return fewer bytes than requested.
    std::size_t read_output(char* buffer, std::size_t n) override {
        HANDLE h = out_.h;
        if (!h || n == 0) return 0;
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
        // The child's end closed (ERROR_BROKEN_PIPE) or any other failure: the output has ended.
        if (!ReadFile(h, buffer, want, &got, nullptr)) return 0;
        return got;
    }

    void close_output() override { out_.reset(); }

    std::optional<int> poll() override { return wait_ms(0); }

    std::optional<int> wait_for(Duration timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The cast cuts off fractions: with 2.6 ms left it gives 2, and the wait becomes 3 ms.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Rounded up, so a wait never returns before its time; in slices below INFINITE.
            DWORD ms = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count() + 1, 0x7FFFFFFF));
            if (auto status = wait_ms(ms)) return status;
            // A timeout of zero or less has still checked the child once by now.
            if (ms == 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        }
    }

    void kill() override {
        std::lock_guard lock(status_mutex_);
        // A recorded status means the child has already ended. Otherwise 1 becomes the exit code
        // that waiters see.
        if (!status_) TerminateProcess(process_.h, 1);
    }

    // Windows has no process groups here: the core is contained by its kill-on-close job.
    void kill_group() override { kill(); }

private:
    std::optional<int> wait_ms(DWORD ms) {
        // Waits before taking the lock, so kill and poll can run while another thread is blocked
        // here.
        DWORD r = WaitForSingleObject(process_.h, ms);
        std::lock_guard lock(status_mutex_);
        if (status_) return status_;
        if (r == WAIT_OBJECT_0) {
            DWORD code = 0;
            // -1 stands for an exit code that could not be read. After a mere timeout status_
            // stays empty and the caller gets nullopt.
            status_ = GetExitCodeProcess(process_.h, &code) ? static_cast<int>(code) : -1;
        } else if (r == WAIT_FAILED) {
            status_ = -1;
        }
        return status_;
    }

    OwnedHandle process_;
    DWORD pid_;
    OwnedHandle in_, out_;
    std::mutex io_mutex_, status_mutex_;
    std::optional<int> status_;
};

}  // namespace

// Prepares the three streams, the handle list, the command line and the environment, then creates
// the process. A failing step throws IoError, and the local owners release what was made so far.
std::unique_ptr<Process> Process::start(const ProcessOptions& launch) {
    if (launch.argv.empty()) throw IoError("no program");

    OwnedHandle in_read, in_write, out_read, out_write;
    OwnedHandle child_in, child_out, child_err;
    if (launch.stdin_pipe) {
        make_pipe(in_read, in_write);
        child_in = inheritable_copy(in_read.h);
        in_read.reset();
    } else {
        child_in = null_device(true);
    }
    if (launch.stdout_pipe) {
        make_pipe(out_read, out_write);
        child_out = inheritable_copy(out_write.h);
        // The client must keep no write end, or read_output would not see the end when the child
        // exits. The copy in child_out closes when this function returns.
        out_write.reset();
    } else {
        child_out = null_device(false);
    }
    HANDLE own_err = GetStdHandle(STD_ERROR_HANDLE);
    if (launch.stderr_inherit && own_err && own_err != INVALID_HANDLE_VALUE) child_err = inheritable_copy(own_err);
    else child_err = null_device(false);

    // The attribute list stores a pointer to this array, not a copy, so it must live until
    // CreateProcessW returns.
    HANDLE inherited[3] = {child_in.h, child_out.h, child_err.h};
    SIZE_T attr_size = 0;
    // This call is expected to fail; it only stores the needed size in attr_size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_storage(attr_size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) fail_last("InitializeProcThreadAttributeList");
    // Declared after attr_storage, so the list is deleted before its memory is released.
    struct AttrCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrCleanup() { DeleteProcThreadAttributeList(a); }
    } attr_cleanup{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
        fail_last("UpdateProcThreadAttribute");

    STARTUPINFOEXW si{};
    // The size of the extended structure, which together with EXTENDED_STARTUPINFO_PRESENT makes
    // the system read the attribute list.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in.h;
    si.StartupInfo.hStdOutput = child_out.h;
    si.StartupInfo.hStdError = child_err.h;
    si.lpAttributeList = attrs;

    // Passed as the application name, argv[0] is used as given, without a search of PATH.
    std::wstring application = to_wide(launch.argv[0]);
    std::wstring command_line;
    for (std::size_t i = 0; i < launch.argv.size(); ++i) {
        if (i) command_line += L' ';
        append_quoted(command_line, to_wide(launch.argv[i]));
    }
    std::wstring env;
    DWORD flags = static_cast<DWORD>(launch.flags) | EXTENDED_STARTUPINFO_PRESENT;
    // Without extra variables env stays empty and a null block lets the child take over the
    // client's environment. The flag is needed because the block is UTF-16.
    if (!launch.extra_env.empty()) {
        env = environment_block(launch.extra_env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }

    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line, so it gets a writable buffer. Inheritance must
    // be TRUE for the handle list to work, and the list narrows it to three handles.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo, &pi)) {
        throw IoError(system_message("cannot start " + launch.argv[0], GetLastError()));
    }
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Process>(OwnedHandle(pi.hProcess), pi.dwProcessId, std::move(in_write),
                                          std::move(out_read));
}

}  // namespace kestrune::platform
