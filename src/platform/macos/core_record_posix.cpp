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

// Ends the process a record names when it still is the one that started then, and waits until
// it has gone; then removes the record. A damaged record is removed. IoError when it did not end.
void end_recorded(const macos::ProtectedFile& file) {
    std::optional<Json> record;
    try {
        record = file.read();
    } catch (const ValueError&) {
    }
    if (record) {
        auto pid = member_integer(*record, "pid");
        auto started = json_text_member(*record, "started");
        if (pid && started && start_time(*pid) == started) {
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
            const auto deadline = std::chrono::steady_clock::now() + END_WAIT;
            while (start_time(*pid) == started) {
                if (std::chrono::steady_clock::now() >= deadline) throw IoError("the leftover core did not end");
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    file.clear();
}

}  // namespace

CoreRecord CoreRecord::isolated(std::string folder) {
    CoreRecord record(std::move(folder));
    record.isolated_ = true;
    return record;
}

void CoreRecord::note(long pid) {
    auto started = start_time(pid);
    if (!started) return;  // already gone: nothing to end later
    if (!isolated_) return record_file(folder_).write(Json{{"pid", pid}, {"started", *started}});
    noted_ = pid;
    const long self = static_cast<long>(::getpid());
    isolated_file(folder_, pid)
        .write(Json{
            {"pid", pid}, {"started", *started}, {"owner", self}, {"owner_started", start_time(self).value_or("")}});
}

void CoreRecord::clear() noexcept {
    try {
        if (!isolated_) record_file(folder_).clear();
        else if (noted_) isolated_file(folder_, noted_).clear();
    } catch (...) {
    }
}

void CoreRecord::end_leftover() {
    if (!isolated_) end_recorded(record_file(folder_));
    else if (noted_) end_recorded(isolated_file(folder_, noted_));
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
        } catch (const ValueError&) {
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
