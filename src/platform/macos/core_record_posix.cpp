// The leftover-core records of the macOS family. A process is identified by its id and its start
// time; a zombie counts as ended.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/family.hpp"
#include "platform/macos/macos_family.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto END_WAIT = 5s;

// The start time of a live process, as text that only equality is asked of.
std::optional<std::string> start_time(long pid) {
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    proc_bsdinfo info{};
    if (::proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        return std::nullopt;
    if (info.pbi_status == SZOMB) return std::nullopt;
    return std::to_string(info.pbi_start_tvsec) + "." + std::to_string(info.pbi_start_tvusec);
#else
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the name in parentheses (which may hold anything): the state, then fields 4 to 22.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> field;
    if (field.empty() || field == "Z" || field == "X") return std::nullopt;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (!fields) return std::nullopt;
    return field;
#endif
}

// The executable a live process runs, as the system names it; only equality is asked of it.
std::optional<std::string> executable(long pid) {
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const int length = ::proc_pidpath(static_cast<pid_t>(pid), path, sizeof path);
    if (length <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(length));
#else
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return target.string();
#endif
}

// Whether `pid` still is the process a record names: the same start and the same program.
bool is_recorded(long pid, const std::string& started, const std::string& program) {
    return start_time(pid) == started && executable(pid) == program;
}

constexpr std::string_view ISOLATED_PREFIX = "core-";
constexpr std::string_view ISOLATED_SUFFIX = ".dat";

macos::ProtectedFile record_file(const std::string& folder) {
    return macos::ProtectedFile((std::filesystem::path(folder) / macos::CORE_RECORD).string());
}

macos::ProtectedFile isolated_file(const std::string& folder, long pid) {
    return macos::ProtectedFile((std::filesystem::path(folder) /
                                 (std::string(ISOLATED_PREFIX) + std::to_string(pid) + std::string(ISOLATED_SUFFIX)))
                                    .string());
}

std::optional<std::int64_t> member_integer(const Json& record, const char* name) {
    return json_integer(record.is_object() && record.contains(name) ? record[name] : Json());
}

// Ends the process a record names when it still is the one that started then, from the program
// recorded, and waits until it has gone; then removes the record. A damaged record, or one that
// is no file of this user's, is removed. The port the record named. IoError when it did not end.
std::optional<int> end_recorded(const macos::ProtectedFile& file) {
    std::optional<Json> record;
    try {
        record = file.read();
    } catch (const KindFailure&) {
    }
    std::optional<int> port;
    if (record) {
        auto pid = member_integer(*record, "pid");
        auto started = json_text_member(*record, "started");
        auto program = json_text_member(*record, "program");
        if (auto recorded = member_integer(*record, "port"); recorded && *recorded > 0 && *recorded <= 65535)
            port = static_cast<int>(*recorded);
        if (pid && started && program && is_recorded(*pid, *started, *program)) {
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
            const auto deadline = std::chrono::steady_clock::now() + END_WAIT;
            while (start_time(*pid) == started) {
                if (std::chrono::steady_clock::now() >= deadline) throw IoError("the leftover core did not end");
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    file.clear();
    return port;
}

}  // namespace

CoreRecord CoreRecord::isolated(std::string folder) {
    CoreRecord record(std::move(folder));
    record.isolated_ = true;
    return record;
}

void CoreRecord::note(long pid, std::optional<int> port) {
    auto started = start_time(pid);
    auto program = executable(pid);
    if (!started || !program) return;  // already gone: nothing to end later
    Json record{{"pid", pid}, {"started", *started}, {"program", *program}};
    if (port) record["port"] = *port;
    if (!isolated_) return record_file(folder_).write(record);
    noted_ = pid;
    const long self = static_cast<long>(::getpid());
    record["owner"] = self;
    record["owner_started"] = start_time(self).value_or("");
    isolated_file(folder_, pid).write(record);
}

void CoreRecord::clear() noexcept {
    try {
        if (!isolated_) record_file(folder_).clear();
        else if (noted_) isolated_file(folder_, noted_).clear();
    } catch (...) {
    }
}

std::optional<int> CoreRecord::end_leftover() {
    if (!isolated_) return end_recorded(record_file(folder_));
    if (noted_) return end_recorded(isolated_file(folder_, noted_));
    return std::nullopt;
}

void CoreRecord::end_isolated_leftovers(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> records;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > ISOLATED_PREFIX.size() + ISOLATED_SUFFIX.size() && name.starts_with(ISOLATED_PREFIX) &&
            name.ends_with(ISOLATED_SUFFIX))
            records.push_back(it->path());
    }
    if (ec) throw IoError("cannot list " + folder + ": " + ec.message());
    std::optional<IoError> failure;
    for (const auto& path : records) {
        const macos::ProtectedFile file(path.string());
        std::optional<Json> record;
        try {
            record = file.read();
        } catch (const KindFailure&) {
        }
        // A live owner ends its own cores; a record without an owner has none left.
        if (record) {
            auto owner = member_integer(*record, "owner");
            auto owner_started = json_text_member(*record, "owner_started");
            if (owner && owner_started && start_time(*owner) == owner_started) continue;
        }
        try {
            end_recorded(file);
        } catch (const IoError& error) {
            failure = error;  // the other leftovers still go
        }
    }
    if (failure) throw *failure;
}

}  // namespace kestrune::platform
