#include "core/guard.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/std_streams.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t REQUEST_LIMIT = 65536;  // bytes, the line feed included

std::string lock_path(const std::string& folder) { return (fs::path(folder) / "proxy.lock").string(); }

const char* fallback_code() { return platform::IS_MAC ? "mac_operation_failed" : "windows_operation_failed"; }

struct RequestLine {
    std::string text;
    bool more = false;  // bytes followed the line: the window is not waiting for us
};

// One line of at most REQUEST_LIMIT bytes, read from the raw stream so that nothing beyond it
// is buffered away from the parent watcher.
RequestLine read_request_line() {
    RequestLine line;
    char buffer[8192];
    while (line.text.size() <= REQUEST_LIMIT) {
        std::size_t room = std::min(sizeof buffer, REQUEST_LIMIT + 1 - line.text.size());
        std::size_t n = platform::read_stdin(buffer, room);
        if (n == 0) break;
        std::string_view chunk(buffer, n);
        auto nl = chunk.find('\n');
        if (nl != std::string_view::npos) {
            line.text.append(chunk.substr(0, nl + 1));
            line.more = nl + 1 < chunk.size();
            break;
        }
        line.text.append(chunk);
    }
    if (line.text.size() > REQUEST_LIMIT) fail("invalid_routing");
    return line;
}

std::string request_text(const Json& request, const char* name) {
    if (!request.contains(name)) throw KeyError(name);
    if (!request[name].is_string()) throw ValueError(std::string(name) + " is not text");
    return request[name].get<std::string>();
}

}  // namespace

std::unique_ptr<platform::SystemLease> lease_for(const std::string& folder) {
    return platform::open_system_lease(folder);
}

void recover_proxy(const std::string& folder) {
    auto lock = platform::local_lock(lock_path(folder));
    auto scope = lease_for(folder);
    scope->lease().restore();
}

std::optional<std::string> error_line_code(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CoreNotEnded&) {
        return std::nullopt;
    } catch (const KindFailure&) {
        return fallback_code();  // an input/output, value or key failure
    } catch (const nlohmann::json::exception&) {
        return fallback_code();  // malformed data met below our own checks
    } catch (const std::system_error&) {
        return fallback_code();  // an operating system failure without a code of ours
    } catch (const std::exception& error) {
        return error_code(error);
    } catch (...) {
        return std::nullopt;
    }
}

int guard_main() {
    platform::ignore_broken_pipe();
    // Shared with the parent watcher, which may outlive this function by a moment.
    auto stop_flag = std::make_shared<CancelFlag>();
    CancelFlag& stop = *stop_flag;
    std::mutex output;
    // Never fails: a broken output is the stop request.
    ReportFn report = [&](const Json& message) {
        std::lock_guard lock(output);
        if (!platform::write_stdout_all(dump_json(message) + "\n")) stop.set();
    };

    std::exception_ptr failure;
    try {
        RequestLine line = read_request_line();
        Json request = parse_json(line.text);
        if (!request.is_object()) throw ValueError("the request is not an object");
        std::optional<Routing> routing;
        try {
            routing = Routing::from_data(request.contains("routing") ? request["routing"] : Json(nullptr));
        } catch (const ValueError&) {
            fail("invalid_routing");
        }

        if (line.more) stop.set();
        else
            std::thread([stop_flag] {
                char byte;
                platform::read_stdin(&byte, 1);
                stop_flag->set();
            }).detach();

        const std::string folder = platform::data_dir();
        auto lock = platform::local_lock(lock_path(folder));
        [[maybe_unused]] auto mutex = platform::installer_mutex();
        auto scope = lease_for(folder);
        platform::Lease& lease = scope->lease();
        lease.restore();
        const std::string xray = request_text(request, "xray");
        const std::string link = request_text(request, "link");
        ProgressFn progress = [&](const std::string& stage) { report(Json{{"stage", stage}}); };
        run(xray, link, stop, report, &lease, progress, &*routing, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every scope is left by now: a window that reads the error line finds the proxy back.
    if (!failure) return 0;
    if (auto code = error_line_code(failure)) report(Json{{"error", *code}});
    return 1;
}

}  // namespace kestrune
