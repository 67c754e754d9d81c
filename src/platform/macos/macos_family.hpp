// The macOS family: the data folder under the home folder, plain JSON files of mode 0600 with
// the login session in the Keychain through the helper, flock instance locks, and the two scopes
// that do nothing on this platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace kestrune::platform::macos {

inline constexpr const char* DATA_FOLDER = "Kestrune Proxy";
inline constexpr const char* KEYCHAIN_FILE = "session.dat";

// ~/Library/Application Support/Kestrune Proxy, created with its parents when missing (the
// folder itself with mode 0700). IoError when it cannot be created.
std::string data_dir();

// The core folder ("core" in the bundle's resources, or under the working folder in a
// development run) and the helper program.
std::string bundled_core();
std::string native_helper();

// Runs the helper's keychain mode for `path`: "read", "write" or "delete", feeding `data`;
// returns its standard output. IoError "Unable to access the macOS Keychain" when the helper
// cannot be started or exits with a status other than 0.
std::string keychain_request(const std::string& operation, const std::string& path, std::string_view data = {});

class ProtectedFile {
public:
    explicit ProtectedFile(std::string path);
    const std::string& path() const { return path_; }
    bool keychain() const { return keychain_; }
    // Nothing when nothing is stored; IoError or ValueError (not JSON) otherwise.
    std::optional<Json> read() const;
    // Atomic replace of a 0600 file, or a Keychain write for "session.dat". IoError.
    void write(const Json& value) const;
    // Nothing stored counts as cleared. IoError.
    void clear() const;

private:
    std::string path_;
    bool keychain_;
};

// flock on a lock file that children do not inherit; closing releases it. Runtime error
// already_running when another open of the file holds it; IoError for other failures.
class LocalLock {
public:
    explicit LocalLock(const std::string& path);
    ~LocalLock();
    LocalLock(const LocalLock&) = delete;
    LocalLock& operator=(const LocalLock&) = delete;

private:
    int fd_;
};

// The leftover-core records behind platform::CoreRecord, in the data folder: the guard's core in
// CORE_RECORD, an isolated core {pid} of a window process in "core-{pid}.dat" with its owner.
inline constexpr const char* CORE_RECORD = "core.dat";
std::string isolated_core_record(const std::string& folder, long pid);

class CoreRecord {
public:
    explicit CoreRecord(const std::string& folder);
    static CoreRecord isolated(const std::string& folder, long pid);
    void note(long pid);
    void clear() noexcept;
    void end_leftover();
    static void end_isolated_leftovers(const std::string& folder);

private:
    CoreRecord(std::string path, bool owned);
    ProtectedFile file_;
    bool owned_ = false;  // the record names this process as the core's owner
};

// Scopes that exist for the Windows family only.
class InstallerMutex {
public:
    InstallerMutex() = default;
    InstallerMutex(const InstallerMutex&) = delete;
    InstallerMutex& operator=(const InstallerMutex&) = delete;
};

class KillJob {
public:
    explicit KillJob(long) {}
    KillJob(const KillJob&) = delete;
    KillJob& operator=(const KillJob&) = delete;
};

[[nodiscard]] inline LocalLock local_lock(const std::string& path) { return LocalLock(path); }
[[nodiscard]] inline InstallerMutex installer_mutex() { return InstallerMutex(); }
[[nodiscard]] inline KillJob kill_job(long pid) { return KillJob(pid); }

}  // namespace kestrune::platform::macos
