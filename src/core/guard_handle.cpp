#include "core/guard_handle.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/routing.hpp"
#include "core/supervisor.hpp"
#include "platform/children.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr auto STOP_WAIT = 15s;
constexpr auto KILL_WAIT = 5s;

// Atomic, so handles made on different threads at once still get distinct ids; the first one is 1.
std::atomic<std::uint64_t> next_id{1};

}  // namespace

std::string Guard::default_command() {
    if (platform::packaged_build()) return platform::guard_executable();
    // A development run uses the guard executable the build puts beside the client, so that its
    // guard is the product's small one; a client without one beside it guards itself.
    std::error_code error;
    const std::string beside = platform::guard_executable();
    if (std::filesystem::is_regular_file(utf8::to_path(beside), error)) return beside;
    return platform::executable_path();
}

Guard::Guard(const std::string& xray, const std::string& link, const Routing& routing,
             std::shared_ptr<AccessLog> access_log, const std::string& command)
    : Guard(xray, link, routing.to_data(), std::move(access_log), command) {}

Guard::Guard(const std::string& xray, const std::string& link, const Json& routing_data,
             std::shared_ptr<AccessLog> access_log, const std::string& command)
    : id_(next_id++), access_log_(std::move(access_log)) {
    start(command, guard_protocol::encode(guard_protocol::Request{xray, link, routing_data}));
}

Guard::Guard(IsolatedTag, const std::string& xray, const std::string& link, const std::string& command)
    : id_(next_id++) {
    start(command, guard_protocol::encode(guard_protocol::Request{.xray = xray, .link = link, .isolated = true}), true);
}

std::unique_ptr<Guard> Guard::isolated(const std::string& xray, const std::string& link, const std::string& command) {
    return std::unique_ptr<Guard>(new Guard(IsolatedTag{}, xray, link, command));
}

void Guard::start(const std::string& command, const std::string& request_line, bool owned) {
    platform::ProcessOptions launch;
    launch.argv = {command, "--guard"};
    launch.stdin_pipe = true;
    launch.stdout_pipe = true;
    launch.flags = platform::PROCESS_FLAGS;
    // The guard leads a process group that its core and helper join, so one kill ends them all.
    launch.new_session = platform::IS_MAC;
    // The connection's guard is closed by the window's closing sequence, which restores the proxy
    // first; an isolated one is asked to stop by the end of the process's children's scope, so
    // that it still ends its core and removes its record.
    process_ =
        owned ? platform::start_owned(launch, platform::OwnedEnd::close_input) : platform::Process::start(launch);
    reader_ = std::thread([this] { read_output(); });
    try {
        process_->write_input(request_line);
    } catch (...) {
        close();
        throw;
    }
}

Guard::~Guard() {
    try {
        close();
    } catch (...) {
    }
}

void Guard::on(guard_protocol::Entered& line) {
    {
        std::lock_guard lock(status_mutex_);
        if (starting() && stages_.size() < STAGE_LIMIT) stages_.push_back(line.stage);
    }
    status_changed_.notify_all();
}

void Guard::on(guard_protocol::Ready& line) {
    {
        std::lock_guard lock(status_mutex_);
        if (starting()) ready_ = std::move(line);
    }
    status_changed_.notify_all();
}

// The busiest line: no status changes, nobody to wake.
void Guard::on(guard_protocol::Access& line) {
    if (access_log_) access_log_->append(std::move(line.record));
}

void Guard::on(guard_protocol::Error& line) {
    std::function<void()> ending;
    {
        std::lock_guard lock(status_mutex_);
        error_ = std::move(line.code);
        ending = std::exchange(on_end_, nullptr);
    }
    status_changed_.notify_all();
    if (ending) ending();
}

bool Guard::reported_end() const {
    std::lock_guard lock(status_mutex_);
    return error_ || ended_;
}

void Guard::on_end(std::function<void()> callback) {
    {
        std::lock_guard lock(status_mutex_);
        if (!error_ && !ended_) {
            on_end_ = std::move(callback);
            return;
        }
    }
    if (callback) callback();
}

void Guard::read_output() {
    std::string line;
    try {
        while (process_->read_line(line)) {
            // The busiest line goes from the line to the ring without a copy of its own.
            if (auto access = guard_protocol::exact_access_line(line)) {
                if (access_log_) access_log_->append_view(*access);
                continue;
            }
            auto message = guard_protocol::decode(line);
            if (!message) continue;  // a line of no kind the window knows
            std::visit([this](auto& kind) { on(kind); }, *message);
        }
    } catch (...) {
        // An unreadable line or a failed read ends reading at once.
    }
    std::function<void()> ending;
    {
        std::lock_guard lock(status_mutex_);
        ended_ = true;
        ending = std::exchange(on_end_, nullptr);
    }
    status_changed_.notify_all();
    if (ending) ending();
}

Guard::Started Guard::await_start(const std::function<void(Stage stage)>& on_stage) {
    std::unique_lock lock(status_mutex_);
    for (;;) {
        status_changed_.wait(lock, [&] { return !stages_.empty() || ready_ || error_ || ended_; });
        if (stages_.empty()) break;
        const Stage stage = stages_.front();
        stages_.pop_front();
        if (on_stage) {
            lock.unlock();
            on_stage(stage);
            lock.lock();
        }
    }
    if (ready_) return *ready_;
    return StartFailed{error_};
}

std::optional<std::string> Guard::exit_error() {
    std::unique_lock lock(status_mutex_);
    status_changed_.wait(lock, [&] { return error_ || ended_; });
    return error_;
}

void Guard::close() {
    // Held through the whole shutdown: a second caller waits here until the first has finished,
    // then finds closed_ set.
    std::lock_guard lock(close_mutex_);
    if (closed_) return;
    closed_ = true;
    try {
        process_->close_input();
    } catch (const IoError&) {
    }
    bool ended = wait_for_exit(*process_, STOP_WAIT);
    if (!ended) {
        if (platform::IS_MAC) process_->kill_group();
        else process_->kill();
        // Updated again because the group check below dereferences the poll result only when an
        // exit was seen.
        ended = wait_for_exit(*process_, KILL_WAIT);
    }
    // A guard that failed or was killed may leave its core or helper behind in its group.
    if (platform::IS_MAC && (!ended || *process_->poll() != 0)) process_->kill_group();
    // Joined before close_output, so the reader is not inside read_line on a pipe that is being
    // closed.
    if (reader_.joinable()) reader_.join();
    process_->close_output();
}

void Guard::kill_group() {
    if (platform::IS_MAC) process_->kill_group();
}

std::optional<int> Guard::port() const {
    std::lock_guard lock(port_mutex_);
    return port_;
}

void Guard::set_port(std::optional<int> port) {
    std::lock_guard lock(port_mutex_);
    port_ = port;
}

std::optional<int> Guard::stats_port() const {
    std::lock_guard lock(port_mutex_);
    return stats_port_;
}

void Guard::set_stats_port(std::optional<int> port) {
    std::lock_guard lock(port_mutex_);
    stats_port_ = port;
}

CloseOnCancel::CloseOnCancel(const CancelFlag& cancelled, Guard& guard)
    : link_(cancelled, wake_), watcher_([this, &cancelled, &guard] {
          wake_.wait();
          if (done_.is_set() || !cancelled.is_set()) return;
          try {
              guard.close();
          } catch (...) {
              // Whoever closes it next closes it again and reports.
          }
      }) {}

CloseOnCancel::~CloseOnCancel() {
    done_.set();
    wake_.set();
    watcher_.join();
}

}  // namespace kestrune
