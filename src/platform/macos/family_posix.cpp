// The family's services on the macOS family.
#include "platform/family.hpp"

#include "platform/macos/macos_family.hpp"

namespace kestrune::platform {

std::string data_dir() { return macos::data_dir(); }
std::optional<std::string> existing_data_dir() { return macos::existing_data_dir(); }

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
void CoreRecord::note(long pid) { macos::CoreRecord(folder_).note(pid); }
void CoreRecord::clear() noexcept { macos::CoreRecord(folder_).clear(); }
void CoreRecord::end_leftover() { macos::CoreRecord(folder_).end_leftover(); }

}  // namespace kestrune::platform
