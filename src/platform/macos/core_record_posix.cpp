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
#include "platform/macos/macos_family.hpp"

namespace kestrune::platform::macos {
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

// Kills `pid` when it still is the process that started at `started`, and waits until it has
// gone. IoError when it did not end.
void end_if_same(long pid, const std::string& started) {
    if (start_time(pid) != started) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + END_WAIT;
    while (start_time(pid) == started) {
        if (std::chrono::steady_clock::now() >= deadline) throw IoError("the leftover core did not end");
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<std::int64_t> record_pid(const Json& record, const char* name) {
    return json_integer(record.is_object() && record.contains(name) ? record[name] : Json());
}

constexpr std::string_view ISOLATED_PREFIX = "core-";
constexpr std::string_view ISOLATED_SUFFIX = ".dat";

}  // namespace

std::string isolated_core_record(const std::string& folder, long pid) {
    return (std::filesystem::path(folder) /
            (std::string(ISOLATED_PREFIX) + std::to_string(pid) + std::string(ISOLATED_SUFFIX)))
        .string();
}

CoreRecord::CoreRecord(const std::string& folder)
    : CoreRecord((std::filesystem::path(folder) / CORE_RECORD).string(), false) {}

CoreRecord::CoreRecord(std::string path, bool owned) : file_(std::move(path)), owned_(owned) {}

CoreRecord CoreRecord::isolated(const std::string& folder, long pid) {
    return CoreRecord(isolated_core_record(folder, pid), true);
}

void CoreRecord::note(long pid) {
    auto started = start_time(pid);
    if (!started) return;  // already gone: nothing to end later
    Json record{{"pid", pid}, {"started", *started}};
    if (owned_) {
        const long self = static_cast<long>(::getpid());
        record["owner"] = self;
        record["owner_started"] = start_time(self).value_or("");
    }
    file_.write(record);
}

void CoreRecord::clear() noexcept {
    try {
        file_.clear();
    } catch (...) {
    }
}

void CoreRecord::end_leftover() {
    std::optional<Json> record;
    try {
        record = file_.read();
    } catch (const ValueError&) {
    }
    if (record) {
        auto pid = record_pid(*record, "pid");
        auto started = json_text_member(*record, "started");
        if (pid && started) end_if_same(*pid, *started);
    }
    file_.clear();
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
        CoreRecord leftover(path.string(), true);
        std::optional<Json> record;
        try {
            record = leftover.file_.read();
        } catch (const ValueError&) {
        }
        // A live owner ends its own cores; a record without an owner has none left.
        if (record) {
            auto owner = record_pid(*record, "owner");
            auto owner_started = json_text_member(*record, "owner_started");
            if (owner && owner_started && start_time(*owner) == owner_started) continue;
        }
        try {
            leftover.end_leftover();
        } catch (const IoError& error) {
            failure = error;  // the other leftovers still go
        }
    }
    if (failure) throw *failure;
}

}  // namespace kestrune::platform::macos
