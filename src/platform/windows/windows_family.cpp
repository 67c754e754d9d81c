#include "platform/windows/windows_family.hpp"

#include "base/errors.hpp"

namespace kestrune::platform::windows {
namespace {

// Takes the error as a value because cleanup calls made before the throw can overwrite the
// system's last error.
[[noreturn]] void system_failure(const std::string& what, std::uint32_t error) {
    throw IoError(what + " failed (system error " + std::to_string(error) + ")");
}

// Joins with the folder's own separator; the Windows build gets backslashes from LOCALAPPDATA.
std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    char last = folder.back();
    if (last == '\\' || last == '/') return folder + name;
    return folder + (folder.find('\\') != std::string::npos ? "\\" : "/") + name;
}

}  // namespace

std::optional<std::string> existing_data_dir(Win32Ops& ops) {
    auto base = ops.environment("LOCALAPPDATA");
    if (!base || base->empty()) throw IoError("LOCALAPPDATA is not set: the data folder cannot be determined");
    std::string folder = join(*base, DATA_FOLDER);
    if (!ops.is_directory(folder)) return std::nullopt;
    return folder;
}

std::string data_dir(Win32Ops& ops) {
    auto base = ops.environment("LOCALAPPDATA");
    if (!base || base->empty()) throw IoError("LOCALAPPDATA is not set: the data folder cannot be determined");
    if (!ops.is_directory(*base)) throw IoError("the local application-data folder does not exist: " + *base);
    std::string folder = join(*base, DATA_FOLDER);
    if (!ops.create_directory(folder) && !ops.is_directory(folder)) fail(Code::data_folder_unwritable);
    return folder;
}

std::string dpapi(std::string_view bytes, bool decrypt, Win32Ops& ops) {
    std::string out;
    bool ok = decrypt ? ops.crypt_unprotect_data(bytes, out) : ops.crypt_protect_data(bytes, out);
    if (!ok) system_failure(decrypt ? "CryptUnprotectData" : "CryptProtectData", ops.last_error());
    return out;
}

ProtectedFile::ProtectedFile(std::string path, Win32Ops& ops) : path_(std::move(path)), ops_(&ops) {}

std::optional<Json> ProtectedFile::read() const {
    auto blob = ops_->files().read_file(path_);
    if (!blob) return std::nullopt;
    return parse_json(dpapi(*blob, true, *ops_));
}

void ProtectedFile::write(const Json& value) const {
    // Protected before any file is touched, so a refused protection changes nothing.
    std::string blob = dpapi(dump_json(value), false, *ops_);
    // The file's own failures are the data folder's; the user must hear where to look.
    try {
        atomic_replace(ops_->files(), path_, blob);
    } catch (const IoError&) {
        fail(Code::data_folder_unwritable);
    }
}

void ProtectedFile::clear() const { ops_->files().remove_file(path_); }

LocalLock::LocalLock(const std::string& path, Win32Ops& ops) : ops_(&ops) {
    file_ = ops.open_lock_file(path);
    if (file_ == 0) fail(Code::data_folder_unwritable);
    if (!ops.lock_file(file_, 0, 1)) {
        ops.close_handle(file_);
        fail(Code::already_running);
    }
}

LocalLock::~LocalLock() {
    ops_->unlock_file(file_, 0, 1);
    ops_->close_handle(file_);
}

InstallerMutex::InstallerMutex(Win32Ops& ops) : ops_(&ops) {
    // An existing mutex of the name is simply opened: every client process holds it at once.
    mutex_ = ops.create_mutex(INSTALLER_MUTEX);
    if (mutex_ == 0) system_failure("CreateMutexW", ops.last_error());
}

InstallerMutex::~InstallerMutex() { ops_->close_handle(mutex_); }

KillJob::KillJob(long pid, Win32Ops& ops) : ops_(&ops) {
    job_ = ops.create_job_object();
    if (job_ == 0) system_failure("CreateJobObjectW", ops.last_error());
    // For failures while only the job handle is open: reads the error, closes the job, then
    // throws.
    auto give_up = [&](const char* what) {
        std::uint32_t error = ops.last_error();
        ops.close_handle(job_);
        system_failure(what, error);
    };
    // Zeroed so that the kill-on-close flag is the one limit the job carries.
    ExtendedLimit limit{};
    limit.basic.flags = KILL_ON_JOB_CLOSE;
    if (!ops.set_information_job_object(job_, EXTENDED_LIMIT_INFORMATION_CLASS, &limit, sizeof limit))
        give_up("SetInformationJobObject");
    Handle process = ops.open_process(JOB_PROCESS_ACCESS, false, static_cast<std::uint32_t>(pid));
    if (process == 0) give_up("OpenProcess");
    bool assigned = ops.assign_process_to_job_object(job_, process);
    // Saved before close_handle, which could change it. The process handle is needed only for the
    // assignment, so it is closed on success and failure alike.
    std::uint32_t error = ops.last_error();
    ops.close_handle(process);
    if (!assigned) {
        ops.close_handle(job_);
        system_failure("AssignProcessToJobObject", error);
    }
}

// Closing the only handle to the job ends every process in it.
KillJob::~KillJob() { ops_->close_handle(job_); }

}  // namespace kestrune::platform::windows
