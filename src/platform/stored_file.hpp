// The storage mechanics both families share: whole-file reads and the atomic replacement of a
// file, written once over a small set of file operations that each family supplies.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

// A new, exclusively created file of mode 0600; closed (not removed) when destroyed.
class TemporaryFile {
public:
    virtual ~TemporaryFile() = default;
    virtual const std::string& path() const = 0;
    virtual void write_all(std::string_view bytes) = 0;  // IoError
    // Flushes, forces the bytes to stable storage and closes; IoError.
    virtual void sync_and_close() = 0;
};

// The most a stored file may hold: every record of the data folder is far smaller.
inline constexpr std::size_t STORED_FILE_LIMIT = 4u << 20;

class FileOps {
public:
    virtual ~FileOps() = default;
    // The whole file; nothing when it does not exist; IoError when it cannot be read, and, on the
    // macOS family, when it is not a regular file of the user's own (a link is not followed). A
    // file over STORED_FILE_LIMIT counts as unreadable.
    virtual std::optional<std::string> read_file(const std::string& path) = 0;
    // A uniquely named new file in `folder` whose name starts with `prefix`; IoError.
    virtual std::unique_ptr<TemporaryFile> create_temporary(const std::string& folder, const std::string& prefix) = 0;
    // Replaces `to` by `from` in one step; IoError.
    virtual void rename_over(const std::string& from, const std::string& to) = 0;
    // A file that does not exist counts as removed; IoError otherwise.
    virtual void remove_file(const std::string& path) = 0;
};

// The operating system's file operations (POSIX, or Win32 in the Windows build).
FileOps& native_file_ops();

// Replaces `target` with `bytes` so that readers see the old or the new content, never a
// mixture. On any failure the old content stays and no temporary file is left; IoError.
void atomic_replace(FileOps& files, const std::string& target, std::string_view bytes);

}  // namespace kestrune::platform
