// The family's services on the macOS family.
#include "platform/family.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "platform/macos/macos_family.hpp"

namespace kestrune::platform {

std::string data_dir() { return macos::data_dir(); }
std::optional<std::string> existing_data_dir() { return macos::existing_data_dir(); }

// Just the path is kept: each call builds a macos::ProtectedFile, whose constructor decides from
// the file name between Keychain and plain file.
ProtectedFile::ProtectedFile(std::string path) : path_(std::move(path)) {}
std::optional<Json> ProtectedFile::read() const { return macos::ProtectedFile(path_).read(); }
void ProtectedFile::write(const Json& value) const { macos::ProtectedFile(path_).write(value); }
void ProtectedFile::clear() const { macos::ProtectedFile(path_).clear(); }

// flock on a lock file that children do not inherit; closing releases it.
struct LocalLock::State {
    int fd;
    ~State() { ::close(fd); }
};

LocalLock::LocalLock(const std::string& path) {
    // Not through a link, nor a named pipe that would hang the open: the lock file of our folder.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) fail(Code::data_folder_unwritable);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        fail(Code::data_folder_unwritable);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) fail(Code::already_running);
        throw IoError("cannot lock " + path + ": " + std::strerror(error));
    }
    state_.reset(new State{fd});
}
LocalLock::~LocalLock() = default;

struct InstallerMutex::State {};
InstallerMutex::InstallerMutex() = default;
InstallerMutex::~InstallerMutex() = default;

struct KillJob::State {};
// The process id is dropped, and destroying the object ends no process.
KillJob::KillJob(long) {}
KillJob::~KillJob() = default;

CoreRecord::CoreRecord(std::string folder) : folder_(std::move(folder)) {}

}  // namespace kestrune::platform
