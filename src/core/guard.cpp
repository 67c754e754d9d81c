#include "core/guard.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/guard_output.hpp"
#include "core/guard_protocol.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "base/utf8.hpp"
#include "platform/family.hpp"
#include "platform/platform.hpp"
#include "platform/std_streams.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string lock_path(const std::string& folder) { return utf8::path_text(utf8::to_path(folder) / "proxy.lock"); }

const char* fallback_code() { return platform::IS_MAC ? "mac_operation_failed" : "windows_operation_failed"; }

struct RequestLine {
    std::string text;
    bool more = false;  // bytes followed the line: the window is not waiting for us
};

// One line of at most the request limit, read from the raw stream so that nothing beyond it
// is buffered away from the parent watcher.
RequestLine read_request_line() {
    RequestLine line;
    char buffer[8192];
    while (line.text.size() <= guard_protocol::REQUEST_LIMIT) {
        std::size_t room = std::min(sizeof buffer, guard_protocol::REQUEST_LIMIT + 1 - line.text.size());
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
    return line;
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
    GuardOutput output(platform::write_stdout_all, stop);
    ReportFn report = [&](const guard_protocol::Message& message) { output.report(message); };

    std::exception_ptr failure;
    try {
        RequestLine line = read_request_line();
        guard_protocol::ReceivedRequest request = guard_protocol::decode_request(line.text);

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
        const std::string& xray = guard_protocol::required(request.xray, "xray");
        const std::string& link = guard_protocol::required(request.link, "link");
        ProgressFn progress = [&](const std::string& stage) { report(guard_protocol::Stage{stage}); };
        run(xray, link, stop, report, &lease, progress, &request.routing, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every scope is left by now: a window that reads the error line finds the proxy back.
    if (!failure) return 0;
    if (auto code = error_line_code(failure)) report(guard_protocol::Error{*code});
    return 1;
}

}  // namespace kestrune
