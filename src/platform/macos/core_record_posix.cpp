// The leftover-core record of the macOS family. A process is identified by its id and its start
// time; a zombie counts as ended.
#include <signal.h>
#include <sys/types.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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

macos::ProtectedFile record_file(const std::string& folder) {
    return macos::ProtectedFile((std::filesystem::path(folder) / macos::CORE_RECORD).string());
}

}  // namespace

void CoreRecord::note(long pid) {
    auto started = start_time(pid);
    if (!started) return;  // already gone: nothing to end later
    record_file(folder_).write(Json{{"pid", pid}, {"started", *started}});
}

void CoreRecord::clear() noexcept {
    try {
        record_file(folder_).clear();
    } catch (...) {
    }
}

void CoreRecord::end_leftover() {
    std::optional<Json> record;
    try {
        record = record_file(folder_).read();
    } catch (const ValueError&) {
    }
    if (record) {
        auto pid = json_integer(record->is_object() && record->contains("pid") ? (*record)["pid"] : Json());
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
    record_file(folder_).clear();
}

}  // namespace kestrune::platform
