// The family's services on Windows, over the real Win32 operations.
#include "platform/family.hpp"

#include "platform/windows/windows_family.hpp"

namespace kestrune::platform {

std::string data_dir() { return windows::data_dir(); }
std::optional<std::string> existing_data_dir() { return windows::existing_data_dir(); }

ProtectedFile::ProtectedFile(std::string path) : path_(std::move(path)) {}
std::optional<Json> ProtectedFile::read() const { return windows::ProtectedFile(path_).read(); }
void ProtectedFile::write(const Json& value) const { windows::ProtectedFile(path_).write(value); }
void ProtectedFile::clear() const { windows::ProtectedFile(path_).clear(); }

struct LocalLock::State {
    windows::LocalLock lock;
};
LocalLock::LocalLock(const std::string& path) : state_(new State{windows::LocalLock(path)}) {}
LocalLock::~LocalLock() = default;

struct InstallerMutex::State {
    windows::InstallerMutex mutex;
};
InstallerMutex::InstallerMutex() : state_(new State{windows::InstallerMutex()}) {}
InstallerMutex::~InstallerMutex() = default;

struct KillJob::State {
    windows::KillJob job;
};
KillJob::KillJob(long pid) : state_(new State{windows::KillJob(pid)}) {}
KillJob::~KillJob() = default;

// The kill-on-close job already ends a core whose owner was killed: nothing to record.
CoreRecord::CoreRecord(std::string folder) : folder_(std::move(folder)) {}
CoreRecord CoreRecord::isolated(std::string folder) {
    CoreRecord record(std::move(folder));
    record.isolated_ = true;
    return record;
}
void CoreRecord::note(long, std::optional<int>) {}
void CoreRecord::clear() noexcept {}
std::optional<int> CoreRecord::end_leftover() { return std::nullopt; }
void CoreRecord::end_isolated_leftovers(const std::string&) {}

}  // namespace kestrune::platform
