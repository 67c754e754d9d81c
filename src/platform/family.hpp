// The platform family's services: the data folder, protected files, instance locks, the
// installer mutex and the kill-on-close job. Declared once here; each family implements all of
// it (macos/family_posix.cpp, windows/family_win32.cpp) and the build selects the body, so a
// change that compiles for one family cannot leave the other with a different interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace kestrune::platform {

// The client's data folder, created when missing, and the user's own, closed to other accounts
// (its mode is repaired where it needs). IoError when its place is not known; runtime error
// data_folder_unwritable when it cannot be made or used, data_folder_not_owned when it is
// another account's.
std::string data_dir();
// The data folder when it exists; nothing is created. IoError when its place cannot be found.
std::optional<std::string> existing_data_dir();

// The data folder's file of the login session, which a family may protect in a way of its own.
inline constexpr std::string_view SESSION_FILE = "session.dat";

// One JSON value per file in the family's protected form.
class ProtectedFile {
public:
    explicit ProtectedFile(std::string path);
    const std::string& path() const { return path_; }
    // Nothing when nothing is stored; IoError (unreadable) or ValueError (not JSON) otherwise.
    std::optional<Json> read() const;
    // Atomic replace; on failure the previous content stays. Runtime error data_folder_unwritable
    // for the file's failures; IoError for the protection's (and the Keychain's).
    void write(const Json& value) const;
    // Nothing stored counts as cleared. IoError.
    void clear() const;

private:
    std::string path_;
};

// Exclusive lock on a lock file for the object's life. Entering fails with runtime error
// already_running when another holder has it, data_folder_unwritable when the file cannot be
// opened as a lock file of the folder; IoError for other failures.
class LocalLock {
public:
    explicit LocalLock(const std::string& path);
    ~LocalLock();
    LocalLock(const LocalLock&) = delete;
    LocalLock& operator=(const LocalLock&) = delete;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// The named mutex that tells the installer the client runs (nothing on the macOS family).
class InstallerMutex {
public:
    InstallerMutex();
    ~InstallerMutex();
    InstallerMutex(const InstallerMutex&) = delete;
    InstallerMutex& operator=(const InstallerMutex&) = delete;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// A kill-on-close job holding the child `pid`: the child ends when the object is destroyed or
// this process ends in any way (nothing on the macOS family, where the guard ends its core).
class KillJob {
public:
    explicit KillJob(long pid);
    ~KillJob();
    KillJob(const KillJob&) = delete;
    KillJob& operator=(const KillJob&) = delete;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// The core a guard runs, recorded in the data folder while it lives (its process id, start time
// and executable, and the port the system proxy points at), so that a recovery after the guard
// was killed ends a core that nobody else would; the start time and the executable keep a reused
// process id, or a record naming another program, from ending anything else. The cores run
// beside it (a speed test, the self-test) are recorded alike, each in a record of its own that
// also names its owner, so that a recovery never ends a live owner's core. Nothing on Windows,
// where the kill-on-close job ends the core with its owner.
class CoreRecord {
public:
    // The guard's core.
    explicit CoreRecord(std::string folder);
    // A core of this process beside the guard's.
    static CoreRecord isolated(std::string folder);
    // Records the running core `pid` and the port its lease points the system proxy at. IoError.
    void note(long pid, std::optional<int> port = std::nullopt);
    // Removes the record once the core has ended. Never fails: a stale record names a process
    // that is gone or another one, and ends nothing.
    void clear() noexcept;
    // Ends the recorded core when it still is the same process (a kill, then up to 5 s), then
    // removes the record; a damaged record is removed. The port the record named, whether or not
    // its core still ran. IoError when the core did not end.
    std::optional<int> end_leftover();
    // The same for every isolated core whose owner has ended; the records of a live owner stay.
    static void end_isolated_leftovers(const std::string& folder);

private:
    std::string folder_;
    bool isolated_ = false;
    long noted_ = 0;
};

// The scope names the rest of the client uses.
[[nodiscard]] inline LocalLock local_lock(const std::string& path) { return LocalLock(path); }
[[nodiscard]] inline InstallerMutex installer_mutex() { return InstallerMutex(); }
[[nodiscard]] inline KillJob kill_job(long pid) { return KillJob(pid); }

}  // namespace kestrune::platform
