// POSIX file operations of the protected store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.hpp"
#include "platform/crypto.hpp"
#include "platform/stored_file.hpp"

namespace kestrune::platform {
namespace {

// Gives the store its reads, atomic replacements and deletions on plain POSIX calls. A replacement
// runs through create_temporary, write_all, sync_and_close and then rename_over, so the target
// name shows either the old content or the complete new one. Failures leave as IoError through
// io_failure, which takes the error number as an argument because a cleanup call such as close may
// overwrite errno. A missing file is no failure for reading or removing.
[[noreturn]] void io_failure(const std::string& what, const std::string& path, int error) {
    throw IoError(what + " " + path + ": " + std::strerror(error));
}

// Owns the open descriptor, with -1 once closed. Destruction closes it but does not delete the
// file on disk.
class PosixTemporary final : public TemporaryFile {
public:
    PosixTemporary(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixTemporary() override {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& path() const override { return path_; }

    void write_all(std::string_view bytes) override {
        // write may accept only part: if 4096 of 10000 bytes go out, the remaining 5904 are tried
        // next.
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                io_failure("cannot write", path_, errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void sync_and_close() override {
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(fd_) != 0) io_failure("cannot sync", path_, errno);
        int fd = fd_;
        // Given up before close, so that the destructor cannot close the number again after a
        // failure, when another thread may already have reused it.
        fd_ = -1;
        if (::close(fd) != 0) io_failure("cannot close", path_, errno);
    }

private:
    std::string path_;
    int fd_;
};

class PosixFiles final : public FileOps {
public:
    // A link, a named pipe or a device planted in the folder would otherwise be read as ours, or
    // hang the open, or never end: only a regular file of this user's is read, and never more
    // than the limit.
    std::optional<std::string> read_file(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return std::nullopt;
            io_failure("cannot open", path, errno);
        }
        struct stat info {};
        // Examined through the descriptor, not the path, so the checks hold for the very file read
        // below even if the name is swapped meanwhile.
        if (::fstat(fd, &info) != 0) {
            int error = errno;
            ::close(fd);
            io_failure("cannot examine", path, error);
        }
        // The first reason that applies wins; a file of exactly the limit is accepted.
        const char* refused = !S_ISREG(info.st_mode)                                       ? "not a regular file:"
                              : info.st_uid != ::geteuid()                                 ? "not the user's own:"
                              : static_cast<std::size_t>(info.st_size) > STORED_FILE_LIMIT ? "too large:"
                                                                                           : nullptr;
        if (refused) {
            ::close(fd);
            throw IoError(std::string(refused) + " " + path);
        }
        std::string out;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                int error = errno;
                ::close(fd);
                io_failure("cannot read", path, error);
            }
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > STORED_FILE_LIMIT) {
                ::close(fd);
                throw IoError("too large: " + path);  // it grew after the look
            }
        }
        ::close(fd);
        return out;
    }

    std::unique_ptr<TemporaryFile> create_temporary(const std::string& folder, const std::string& prefix) override {
        // Only a name already taken is retried, for 17 tries in all (attempts 0 to 16).
        for (int attempt = 0;; ++attempt) {
            std::string path = folder + "/" + prefix + hex_suffix() + ".tmp";
            // O_EXCL refuses any existing name, even a link, so nothing already there is written
            // to.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) return std::make_unique<PosixTemporary>(path, fd);
            if (errno != EEXIST || attempt >= 16) io_failure("cannot create", path, errno);
        }
    }

    void rename_over(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) io_failure("cannot rename onto", to, errno);
        sync_folder(to);
    }

    void remove_file(const std::string& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) io_failure("cannot delete", path, errno);
    }

private:
    static std::string hex_suffix() {
        std::string bytes = random_bytes(8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            // High half first: byte 0xa7 gives "a7", and 8 bytes give 16 digits.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    // Makes the rename itself durable; a folder that cannot be synced leaves the file in place
    // all the same, so this is best effort.
    static void sync_folder(const std::string& file) {
        auto slash = file.find_last_of('/');
        // "/data/node.dat" gives "/data", "/node.dat" gives "/", and a bare "node.dat" gives ".".
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }
};

}  // namespace

FileOps& native_file_ops() {
    // Built on the first call and shared by every caller; it holds no state of its own.
    static PosixFiles files;
    return files;
}

}  // namespace kestrune::platform
