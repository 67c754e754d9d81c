// The Windows family: the data folder, DPAPI-protected files, the one-byte instance lock, the
// installer mutex and the kill-on-close job, all over Win32Ops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"
#include "platform/windows/win32_ops.hpp"

namespace kestrune::platform::windows {

inline constexpr const char* DATA_FOLDER = "Kestrune-Proxy";
inline constexpr const char* INSTALLER_MUTEX = "Local\\Kestrune.Client.1";

// DATA_BLOB.
struct DataBlob {
    std::uint32_t size;
    unsigned char* data;
};

// JOBOBJECT_BASIC_LIMIT_INFORMATION.
struct BasicLimit {
    std::int64_t process_time;
    std::int64_t job_time;
    std::uint32_t flags;
    std::uintptr_t min_working_set;
    std::uintptr_t max_working_set;
    std::uint32_t process_limit;
    std::uintptr_t affinity;
    std::uint32_t priority;
    std::uint32_t scheduling;
};

// JOBOBJECT_EXTENDED_LIMIT_INFORMATION.
struct ExtendedLimit {
    BasicLimit basic;
    std::uint64_t io[6];  // IO_COUNTERS
    std::uintptr_t process_memory_limit;
    std::uintptr_t job_memory_limit;
    std::uintptr_t peak_process_memory;
    std::uintptr_t peak_job_memory;
};

// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and JobObjectExtendedLimitInformation (named apart from the
// windows.h macros).
inline constexpr std::uint32_t KILL_ON_JOB_CLOSE = 0x2000;
inline constexpr int EXTENDED_LIMIT_INFORMATION_CLASS = 9;
inline constexpr std::uint32_t JOB_PROCESS_ACCESS = 0x0101;  // PROCESS_SET_QUOTA | PROCESS_TERMINATE

// "Kestrune-Proxy" in the local application-data folder, created (one level) when missing.
// IoError when LOCALAPPDATA is unset or names no folder, or the folder cannot be created.
std::string data_dir(Win32Ops& ops = win32_operations());
// The same folder when it exists, never created; IoError as data_dir when LOCALAPPDATA is unset.
std::optional<std::string> existing_data_dir(Win32Ops& ops = win32_operations());

// Protects `bytes` for the current user, or with `decrypt` turns a blob back; IoError carrying
// the system's error on failure (another account's blob, damaged bytes).
std::string dpapi(std::string_view bytes, bool decrypt = false, Win32Ops& ops = win32_operations());

// One JSON value per file, stored as the DPAPI blob of its text form.
class ProtectedFile {
public:
    explicit ProtectedFile(std::string path, Win32Ops& ops = win32_operations());
    const std::string& path() const { return path_; }
    // Nothing when the file does not exist; IoError (unreadable, not unprotectable) or
    // ValueError (not JSON) otherwise.
    std::optional<Json> read() const;
    // Atomic replace; on failure the previous content stays. IoError.
    void write(const Json& value) const;
    // A missing file counts as cleared. IoError.
    void clear() const;

private:
    std::string path_;
    Win32Ops* ops_;
};

// Exclusive lock on one byte of a lock file, held for the object's life. Entering fails with
// runtime error already_running when another holder (also in this process) has it.
class LocalLock {
public:
    explicit LocalLock(const std::string& path, Win32Ops& ops = win32_operations());
    ~LocalLock();
    LocalLock(const LocalLock&) = delete;
    LocalLock& operator=(const LocalLock&) = delete;

private:
    Win32Ops* ops_;
    Handle file_;
};

// The named mutex that tells the installer the client runs; never waited on or owned.
class InstallerMutex {
public:
    explicit InstallerMutex(Win32Ops& ops = win32_operations());
    ~InstallerMutex();
    InstallerMutex(const InstallerMutex&) = delete;
    InstallerMutex& operator=(const InstallerMutex&) = delete;

private:
    Win32Ops* ops_;
    Handle mutex_;
};

// An anonymous kill-on-close job holding the child `pid`: the child ends when the object is
// destroyed or when this process ends in any way.
class KillJob {
public:
    explicit KillJob(long pid, Win32Ops& ops = win32_operations());
    ~KillJob();
    KillJob(const KillJob&) = delete;
    KillJob& operator=(const KillJob&) = delete;

private:
    Win32Ops* ops_;
    Handle job_;
};

// The scope names the rest of the client uses.
[[nodiscard]] inline LocalLock local_lock(const std::string& path, Win32Ops& ops = win32_operations()) {
    return LocalLock(path, ops);
}
[[nodiscard]] inline InstallerMutex installer_mutex(Win32Ops& ops = win32_operations()) { return InstallerMutex(ops); }
[[nodiscard]] inline KillJob kill_job(long pid, Win32Ops& ops = win32_operations()) { return KillJob(pid, ops); }

}  // namespace kestrune::platform::windows
