// Win32 file operations of the protected store.
#include <windows.h>

#include "base/errors.hpp"
#include "platform/crypto.hpp"
#include "platform/stored_file.hpp"
#include "platform/windows/win32_text.hpp"

namespace kestrune::platform {
namespace {

using windows::to_wide;

[[noreturn]] void io_failure(const std::string& what, const std::string& path, DWORD error) {
    throw IoError(what + " " + path + " (system error " + std::to_string(error) + ")");
}

// Owns the handle from create_temporary. The destructor closes it if sync_and_close did not get
// that far, and leaves the file on disk for atomic_replace to remove.
class Win32Temporary final : public TemporaryFile {
public:
    Win32Temporary(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}
    ~Win32Temporary() override {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    const std::string& path() const override { return path_; }

    void write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            // At most 1 MiB per call, which also keeps the length within a DWORD. The loop
            // advances by what was really written, so a partial write continues where it stopped.
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20)), written = 0;
            if (!::WriteFile(file_, bytes.data(), chunk, &written, nullptr))
                io_failure("cannot write", path_, ::GetLastError());
            bytes.remove_prefix(written);
        }
    }

    void sync_and_close() override {
        if (!::FlushFileBuffers(file_)) io_failure("cannot flush", path_, ::GetLastError());
        HANDLE file = file_;
        // Cleared before the close, so that the destructor does not close the handle a second time
        // when the close fails and throws.
        file_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(file)) io_failure("cannot close", path_, ::GetLastError());
    }

private:
    std::string path_;
    HANDLE file_;
};

class Win32Files final : public FileOps {
public:
    std::optional<std::string> read_file(const std::string& path) override {
        HANDLE file =
            ::CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
            io_failure("cannot open", path, error);
        }
        std::string out;
        char buf[8192];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) {
                DWORD error = ::GetLastError();
                ::CloseHandle(file);
                io_failure("cannot read", path, error);
            }
            if (got == 0) break;
            out.append(buf, got);
            if (out.size() > STORED_FILE_LIMIT) {
                ::CloseHandle(file);
                throw IoError("too large: " + path);
            }
        }
        ::CloseHandle(file);
        return out;
    }

    std::unique_ptr<TemporaryFile> create_temporary(const std::string& folder, const std::string& prefix) override {
        // Only a name that is already taken is tried again, with a new suffix, up to 17 attempts
        // in all. Any other error throws at once.
        for (int attempt = 0;; ++attempt) {
            std::string path = folder + "\\" + prefix + suffix() + ".tmp";
            // CREATE_NEW refuses an existing file, so nobody's data is overwritten. Share mode 0
            // keeps others from opening the file until it is closed, which is why atomic_replace
            // closes it before renaming.
            HANDLE file = ::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) return std::make_unique<Win32Temporary>(path, file);
            DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS || attempt >= 16) io_failure("cannot create", path, error);
        }
    }

    void rename_over(const std::string& from, const std::string& to) override {
        // Without the copy flag a move to another volume fails instead of turning into a copy;
        // atomic_replace creates the temporary file in the target's folder. Write-through returns
        // only after the move has reached the disk.
        if (!::MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            io_failure("cannot rename onto", to, ::GetLastError());
    }

    void remove_file(const std::string& path) override {
        if (::DeleteFileW(to_wide(path).c_str())) return;
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) io_failure("cannot delete", path, error);
    }

private:
    static std::string suffix() {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // Eight random bytes become 16 hex digits, high half first: 0xA7 gives "a7".
        for (unsigned char c : random_bytes(8)) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
};

}  // namespace

// The object holds no data of its own, so one instance serves all callers; it is created on first
// use.
FileOps& native_file_ops() {
    static Win32Files files;
    return files;
}

}  // namespace kestrune::platform
