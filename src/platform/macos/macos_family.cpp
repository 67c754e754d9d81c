/*
 * Finds the user's folders on macOS and stores JSON values either in the Keychain or in plain
 * files. ProtectedFile chooses the store once, from the file name in its path; Keychain operations
 * each run a helper process of their own through keychain_request, the others use the native file
 * operations. data_dir creates and checks the data folder, while existing_data_dir only looks for
 * it.
 */
#include "platform/macos/macos_family.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/errors.hpp"
#include "platform/family.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/stored_file.hpp"

namespace kestrune::platform::macos {
namespace fs = std::filesystem;

std::string home_folder() {
    // An empty HOME counts as unset, and the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
    throw IoError("the home folder is not known");
}

namespace {

// "/a/b.json" gives "b.json"; a path without a slash is returned whole.
std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* const KEYCHAIN_FAILURE = "Unable to access the macOS Keychain";

}  // namespace

std::optional<std::string> existing_data_dir() {
    const fs::path folder = fs::path(home_folder()) / "Library" / "Application Support" / DATA_FOLDER;
    std::error_code ec;
    // An error while looking also counts as no folder.
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder.string();
}

std::string data_dir() {
    fs::path parent = fs::path(home_folder()) / "Library" / "Application Support";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail(Code::data_folder_unwritable);
    fs::path folder = parent / DATA_FOLDER;
    // Created with 0700, so it is at no moment open to others. Something already there is accepted
    // for now and judged by the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(Code::data_folder_unwritable);
    struct stat info {};
    // stat follows links, so for a link it is the target's type, owner and mode that count.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail(Code::data_folder_unwritable);
    // Whoever may write here can replace the journal or a core record: the folder must be ours
    // and closed to every other account.
    if (info.st_uid != ::geteuid()) fail(Code::data_folder_not_owned);
    // Only write permission for others matters: 0755 stays as it is, 0775 becomes 0700.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        fail(Code::data_folder_unwritable);
    return folder.string();
}

std::string bundled_core() { return core_folder(); }

std::string native_helper() { return mac_helper_path(); }

std::string keychain_request(const std::string& operation, const std::string& path, std::string_view data) {
    std::unique_ptr<Process> helper;
    try {
        ProcessOptions launch;
        // The data itself goes through the pipe and not into the arguments, which other processes
        // can list.
        launch.argv = {native_helper(), "keychain", operation, path};
        launch.stdin_pipe = launch.stdout_pipe = true;
        launch.flags = PROCESS_FLAGS;
        helper = Process::start(launch);
    } catch (const IoError&) {
        throw IoError(KEYCHAIN_FAILURE);
    }
    // A helper that stops reading early is judged by its exit status below.
    try {
        helper->write_input(data);
    } catch (const IoError&) {
    }
    // Marks the end of the data. It must come before the read below: a helper that reads its input
    // to the end would otherwise wait for us while we wait for its output.
    helper->close_input();
    // Read before the wait, since a helper blocked on a full pipe would never exit.
    std::string output = helper->read_all_output();
    int status = helper->wait();
    helper->close_output();
    // Output that came with a failing status is dropped, so callers never take it for a stored
    // value.
    if (status != 0) throw IoError(KEYCHAIN_FAILURE);
    return output;
}

ProtectedFile::ProtectedFile(std::string path)
    : path_(std::move(path)), keychain_(base_name(path_) == platform::SESSION_FILE) {}

std::optional<Json> ProtectedFile::read() const {
    if (keychain_) {
        std::string bytes = keychain_request("read", path_);
        // The helper succeeded but printed nothing: no value is stored, which is not an error.
        if (bytes.empty()) return std::nullopt;
        return parse_json(bytes);
    }
    auto bytes = native_file_ops().read_file(path_);
    if (!bytes) return std::nullopt;
    return parse_json(*bytes);
}

void ProtectedFile::write(const Json& value) const {
    std::string text = dump_json(value);
    if (keychain_) {
        keychain_request("write", path_, text);
        return;
    }
    // A full disk, a read-only folder, a folder in the file's place: the user must hear that it
    // is the data folder, whoever asked for the write.
    try {
        atomic_replace(native_file_ops(), path_, text);
    } catch (const IoError&) {
        // Only the file store reports this; a Keychain failure above keeps its own message.
        fail(Code::data_folder_unwritable);
    }
}

void ProtectedFile::clear() const {
    if (keychain_) {
        keychain_request("delete", path_);
        return;
    }
    native_file_ops().remove_file(path_);
}
}  // namespace kestrune::platform::macos
