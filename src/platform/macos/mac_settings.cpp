/*
 * Keeps one helper process running and talks to it in lines: a JSON object goes to its input and
 * one line comes back from its output. The named operations all go through request, which takes
 * one caller at a time because the reply buffer has no lock. Only end_stalled_request is meant for
 * another thread; session_mutex_ guards the state it shares with request and restart, and is not
 * held while a reply is read, so a stalled read can be ended. Once a session has ended or a reply
 * was over-long, requests fail until restart.
 */
#include <chrono>
#include <utility>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "platform/macos/mac_proxy.hpp"
#include "platform/platform.hpp"

namespace kestrune::platform::macos {

namespace {

ProcessOptions proxy_session(const std::string& helper) {
    ProcessOptions launch;
    launch.argv = {helper, "proxy"};
    launch.stdin_pipe = launch.stdout_pipe = true;
    launch.flags = PROCESS_FLAGS;
    return launch;
}

}  // namespace

MacSettings::MacSettings(const std::string& helper)
    : helper_path_(helper), helper_(Process::start(proxy_session(helper))) {}

MacSettings::~MacSettings() {
    for (auto& retired : retired_) {
        // One that is still running is killed without another wait for it to leave; the wait after
        // the kill collects its exit status.
        if (!retired->poll()) {
            retired->kill();
            retired->wait();
        }
        retired->close_output();
    }
    // A destructor must not throw; if closing fails, the wait and the kill below still end the
    // helper.
    try {
        std::lock_guard lock(session_mutex_);
        helper_->close_input();
    } catch (...) {
    }
    // The helper ends within a few milliseconds of its input closing, and a quit waits for this
    // twice (the guard's lease, then the window's recovery).
    const bool ended = wait_by_looking(*helper_, clock(), std::chrono::seconds(3)).has_value();
    if (!ended) {
        helper_->kill();
        helper_->wait();
    }
    helper_->close_output();
}

long MacSettings::helper_pid() const { return helper_->pid(); }

bool MacSettings::end_stalled_request(std::chrono::milliseconds grace) noexcept {
    Process* helper = nullptr;
    {
        std::lock_guard lock(session_mutex_);
        // With a grace of 3 s, a request written 2 s ago is left alone. ended_ makes a second call
        // return false instead of ending the session twice.
        if (!awaiting_ || ended_ || std::chrono::steady_clock::now() - asked_ < grace) return false;
        ended_ = true;
        // Taken under the lock because restart may exchange helper_ afterwards; retired_ keeps the
        // process object alive for the wait below.
        helper = helper_.get();
        try {
            helper->close_input();
        } catch (...) {
        }
    }
    // Waits without the lock, which the stalled request needs in order to see that its session has
    // ended.
    if (!helper->wait_for(std::chrono::seconds(3))) helper->kill();
    return true;
}

void MacSettings::restart() {
    // Started before anything is changed: if it throws, the old session's state stays as it was.
    auto fresh = Process::start(proxy_session(helper_path_));
    std::lock_guard lock(session_mutex_);
    retired_.push_back(std::exchange(helper_, std::move(fresh)));
    // Bytes left from the old helper would otherwise be read as the new one's first reply.
    pending_.clear();
    out_of_step_ = false;
    awaiting_ = false;
    ended_ = false;
}

std::string MacSettings::read_reply() {
    for (;;) {
        auto nl = pending_.find('\n');
        // The line feed may be at index 16383 at most, which makes 16384 bytes with it. Anything
        // after it stays in pending_ for the next call.
        if (nl != std::string::npos && nl < REPLY_LIMIT) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (pending_.size() >= REPLY_LIMIT) {
            // Whatever follows belongs to this reply, never to the next request's.
            out_of_step_ = true;
            throw ValueError("the helper's reply is longer than the limit");
        }
        char buf[4096];
        std::size_t n = helper_->read_output(buf, sizeof buf);
        if (n == 0) {
            // The helper ended: what arrived (often nothing) is judged as the reply.
            std::string line = std::move(pending_);
            pending_.clear();
            return line;
        }
        pending_.append(buf, n);
    }
}

std::optional<Json> MacSettings::request(const std::string& op, const Json& named) {
    if (out_of_step_) throw IoError("the helper session is out of step after an over-long reply");
    Json message = Json::object();
    message["op"] = op;
    for (auto it = named.begin(); it != named.end(); ++it) message[it.key()] = it.value();
    {
        std::lock_guard lock(session_mutex_);
        // Checked under the same lock as the write, so the input cannot be closed between the two.
        if (ended_) throw IoError("the helper session was ended while a request waited");
        helper_->write_input(dump_json(message) + "\n");
        awaiting_ = true;
        asked_ = std::chrono::steady_clock::now();
    }
    std::string line;
    try {
        line = read_reply();
    } catch (...) {
        std::lock_guard lock(session_mutex_);
        // Cleared on failure too, or the session could later be ended as stalled with no request
        // waiting.
        awaiting_ = false;
        throw;
    }
    {
        std::lock_guard lock(session_mutex_);
        awaiting_ = false;
        // Even a complete reply is dropped once the session was ended, so the caller gets the
        // IoError that tells it to restart.
        if (ended_) throw IoError("the helper session was ended while a request waited");
    }
    Json reply = parse_json(line);
    if (!reply.is_object()) throw ValueError("the helper's reply is not an object");
    if (auto error = reply.find("error"); error != reply.end()) {
        if (!error->is_string() || error->get_ref<const std::string&>().empty())
            throw ValueError("the helper's error reply carries no code");
        pass_on(error->get<std::string>());
    }
    auto value = reply.find("value");
    if (value == reply.end()) return std::nullopt;
    return *value;
}

std::optional<Json> MacSettings::primary() {
    auto value = request("primary");
    // A missing value and a null one both mean that there is no primary service.
    if (!value || value->is_null()) return std::nullopt;
    return value;
}

std::optional<Json> MacSettings::read(const Json& service) {
    Json named = Json::object();
    named["service"] = service;
    auto value = request("read", named);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_object()) throw ValueError("the helper's snapshot is not an object");
    return value;
}

void MacSettings::replace(const Json& service, const Json& expected, const Json& updated) {
    Json named = Json::object();
    named["service"] = service;
    named["expected"] = expected;
    named["updated"] = updated;
    // The reply's value is not used; a refusal reaches the caller as an exception from request.
    request("replace", named);
}

}  // namespace kestrune::platform::macos
