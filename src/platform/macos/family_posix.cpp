// The family's services on the macOS family.
#include "platform/family.hpp"

#include "platform/macos/macos_family.hpp"

namespace kestrune::platform {

std::string data_dir() { return macos::data_dir(); }

ProtectedFile::ProtectedFile(std::string path) : path_(std::move(path)) {}
std::optional<Json> ProtectedFile::read() const { return macos::ProtectedFile(path_).read(); }
void ProtectedFile::write(const Json& value) const { macos::ProtectedFile(path_).write(value); }
void ProtectedFile::clear() const { macos::ProtectedFile(path_).clear(); }

struct LocalLock::State {
    macos::LocalLock lock;
};
LocalLock::LocalLock(const std::string& path) : state_(new State{macos::LocalLock(path)}) {}
LocalLock::~LocalLock() = default;

struct InstallerMutex::State {};
InstallerMutex::InstallerMutex() = default;
InstallerMutex::~InstallerMutex() = default;

struct KillJob::State {};
KillJob::KillJob(long) {}
KillJob::~KillJob() = default;

CoreRecord::CoreRecord(std::string folder) : folder_(std::move(folder)) {}
CoreRecord CoreRecord::isolated(std::string folder) {
    CoreRecord record(std::move(folder));
    record.isolated_ = true;
    return record;
}
void CoreRecord::note(long pid) {
    if (!isolated_) return macos::CoreRecord(folder_).note(pid);
    noted_ = pid;
    macos::CoreRecord::isolated(folder_, pid).note(pid);
}
void CoreRecord::clear() noexcept {
    if (!isolated_) return macos::CoreRecord(folder_).clear();
    if (noted_) macos::CoreRecord::isolated(folder_, noted_).clear();
}
void CoreRecord::end_leftover() {
    if (!isolated_) return macos::CoreRecord(folder_).end_leftover();
    if (noted_) macos::CoreRecord::isolated(folder_, noted_).end_leftover();
}
void CoreRecord::end_isolated_leftovers(const std::string& folder) {
    macos::CoreRecord::end_isolated_leftovers(folder);
}

}  // namespace kestrune::platform
