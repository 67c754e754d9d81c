// The show channel on the macOS family: a FIFO in the data folder. The window process makes it
// with mode 0600 and keeps its reading end open; a second start opens it for writing, which the
// system allows only to the owner (and only while a reader exists), and writes one byte. Both
// sides refuse a FIFO that is not the user's own or that others could open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/errors.hpp"
#include "platform/show_request.hpp"

namespace kestrune::platform {

namespace {

std::string channel_path(const std::string& folder) { return folder + "/show.fifo"; }

// Nobody but this user can open it, and it is what it claims to be.
bool private_fifo(int fd, struct stat& info) {
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

struct ShowRequests::State {
    std::string path;
    int fd = -1;
    ino_t inode = 0;
};

ShowRequests::ShowRequests(const std::string& folder) : state_(std::make_unique<State>()) {
    state_->path = channel_path(folder);
    // A leftover of a window that crashed, or anything else under the name: this process holds
    // app.lock, so nothing of a running client can be there.
    ::unlink(state_->path.c_str());
    if (::mkfifo(state_->path.c_str(), 0600) != 0)
        throw IoError("cannot make " + state_->path + ": " + std::strerror(errno));
    // Non-blocking: the open does not wait for a writer, and a read finds nothing instead of
    // waiting for one.
    state_->fd = ::open(state_->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat info {};
    if (state_->fd < 0 || !private_fifo(state_->fd, info)) {
        if (state_->fd >= 0) ::close(state_->fd);
        throw IoError("cannot open " + state_->path);
    }
    state_->inode = info.st_ino;
}

ShowRequests::~ShowRequests() {
    // The name goes with the reader, unless something else has taken it since.
    struct stat info {};
    if (::lstat(state_->path.c_str(), &info) == 0 && info.st_ino == state_->inode) ::unlink(state_->path.c_str());
    ::close(state_->fd);
}

bool ShowRequests::take() {
    bool asked = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(state_->fd, buffer, sizeof buffer);
        if (n > 0) {
            asked = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return asked;  // drained (EAGAIN), or no writer left (0)
    }
}

// No installer asks here: a quit request reaches the window as a signal (quit_signals.hpp).
bool ShowRequests::take_quit() { return false; }

bool request_show(const std::string& folder, int timeout_ms) {
    using namespace std::chrono;
    const std::string path = channel_path(folder);
    // A reader that closes between our open and write must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    for (;;) {
        // Fails with ENXIO while no window process reads it, ENOENT before one made it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            bool taken = false;
            struct stat info {};
            if (private_fifo(fd, info)) {
                const char request = '\n';
                ssize_t n;
                do {
                    n = ::write(fd, &request, 1);
                } while (n < 0 && errno == EINTR);
                // A full FIFO already holds requests the window has yet to read.
                taken = n == 1 || (n < 0 && errno == EAGAIN);
            }
            ::close(fd);
            if (taken) return true;
        }
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

}  // namespace kestrune::platform
