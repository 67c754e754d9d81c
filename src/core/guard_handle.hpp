// The window side of the guard process: starts it, sends the request line, reads its output
// into typed slots (the stages, the ready report, the last error) and the access log, and
// closes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "core/access_log.hpp"
#include "core/guard_protocol.hpp"
#include "platform/process.hpp"

namespace kestrune {

class Routing;

class Guard {
public:
    // Starts the guard (`command` with the argument "--guard") and sends the request line. An
    // IoError when the guard cannot be started or the request cannot be written (the handle is
    // closed first).
    Guard(const std::string& xray, const std::string& link, const Routing& routing,
          std::shared_ptr<AccessLog> access_log, const std::string& command = default_command());
    // The same with the routing already in its stored form (`to_data`).
    Guard(const std::string& xray, const std::string& link, const Json& routing_data,
          std::shared_ptr<AccessLog> access_log, const std::string& command = default_command());
    ~Guard();  // closes the guard when nobody did
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // A guard of one core beside the connection's (a speed test, the self-test): no routing, no
    // lease; it holds its core from the ready report until it is closed, and ends it when this
    // process dies. The end of the process's children's scope closes it. IoError as above.
    static std::unique_ptr<Guard> isolated(const std::string& xray, const std::string& link,
                                           const std::string& command = default_command());

    // A stable identity: distinct for every handle made in this process.
    std::uint64_t id() const { return id_; }

    platform::Process& process() { return *process_; }
    // The guard's exit status once it has ended.
    std::optional<int> poll() { return process_->poll(); }

    // Reads the start to its end, waiting without a time limit: each stage goes to `on_stage` as
    // it arrives, then comes the ready report, or the failure: the code of the guard's error line,
    // absent when the guard ended without one.
    struct StartFailed {
        std::optional<std::string> code;
        bool operator==(const StartFailed&) const = default;
    };
    using Started = std::variant<guard_protocol::Ready, StartFailed>;
    Started await_start(const std::function<void(Stage stage)>& on_stage = {});
    // Once the guard has ended: the code of its error line, which is its last line, or absent
    // when its output ended without one. Waits for one or the other.
    std::optional<std::string> exit_error();
    // Whether the guard has said that it ends: an error line, or the end of its output. It
    // writes both only once the proxy is back, and exits a moment later.
    bool reported_end() const;
    // `callback` runs once, on the reader thread (or at once when the guard has reported its end
    // already), when the guard reports its end. Set once, while the guard runs.
    void on_end(std::function<void()> callback);

    // Asks the guard to stop and waits for it: 15 s, then a kill and 5 s more. Idempotent.
    void close();
    // macOS family: kills the guard's whole process group; a gone group is no failure.
    void kill_group();

    // Set by the connection logic from the ready report; read by other threads.
    std::optional<int> port() const;
    void set_port(std::optional<int> port);
    std::optional<int> stats_port() const;
    void set_stats_port(std::optional<int> port);

    // The command that starts a guard (without the "--guard" argument): the guard executable of a
    // packaged build; in a development run the one beside the client, else the client itself.
    static std::string default_command();

private:
    struct IsolatedTag {};
    Guard(IsolatedTag, const std::string& xray, const std::string& link, const std::string& command);
    void start(const std::string& command, const std::string& request_line, bool owned = false);
    void read_output();
    // One handler per line type; the visit in read_output makes a missing one a compile error.
    void on(guard_protocol::Entered& line);
    void on(guard_protocol::Ready& line);
    void on(guard_protocol::Access& line);
    void on(guard_protocol::Error& line);
    // Neither a ready report nor an error line has come; the caller holds status_mutex_.
    bool starting() const { return !ready_ && !error_; }

    std::uint64_t id_;
    std::shared_ptr<AccessLog> access_log_;
    std::shared_ptr<platform::Process> process_;
    std::thread reader_;
    bool closed_ = false;
    std::mutex close_mutex_;

    // What the output said, in one slot per kind, so that no line can stand in for another. A
    // guard reports each stage once; a misbehaving one cannot make the stages grow unbounded.
    static constexpr std::size_t STAGE_LIMIT = 8;
    mutable std::mutex status_mutex_;
    std::condition_variable status_changed_;
    std::deque<Stage> stages_;                    // until the ready report or an error line
    std::optional<guard_protocol::Ready> ready_;  // the first, when no error line came before it
    std::optional<std::string> error_;            // the last error line's code
    bool ended_ = false;                          // the output has been read to its end
    std::function<void()> on_end_;                // taken by the first report of the end

    mutable std::mutex port_mutex_;
    std::optional<int> port_, stats_port_;
};

// While it lives, setting the flag closes the guard (from a thread of its own, as the close
// waits), so that a wait for its statuses ends. The watcher sleeps until either the flag or the
// end of the scope, so a start that succeeded goes on at once.
class CloseOnCancel {
public:
    CloseOnCancel(const CancelFlag& cancelled, Guard& guard);
    ~CloseOnCancel();
    CloseOnCancel(const CloseOnCancel&) = delete;
    CloseOnCancel& operator=(const CloseOnCancel&) = delete;

private:
    CancelFlag done_, wake_;
    CancelLink link_;
    std::thread watcher_;
};

}  // namespace kestrune
