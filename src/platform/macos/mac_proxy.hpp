// The macOS system-proxy lease: the helper's proxy conversation (MacSettings) and the lease over
// it with the prefix-by-prefix restore.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "platform/lease.hpp"
#include "platform/macos/macos_family.hpp"
#include "platform/process.hpp"

namespace kestrune::platform::macos {

// Longest reply line, its line feed included.
inline constexpr std::size_t REPLY_LIMIT = 16384;

// One helper process in `proxy` mode for the object's life. Leaving closes its input, waits up
// to 3 s for it to exit and kills it otherwise.
class MacSettings {
public:
    explicit MacSettings(const std::string& helper = native_helper());  // IoError when it cannot start
    ~MacSettings();
    MacSettings(const MacSettings&) = delete;
    MacSettings& operator=(const MacSettings&) = delete;

    // One request line, one reply: the reply's `value`, nothing when it has none. A reply with
    // `error` is a runtime error of that code; a reply that is not a JSON object is a ValueError;
    // a broken pipe, or a session whose earlier reply was over-long, is an IoError.
    std::optional<Json> request(const std::string& op, const Json& named = Json::object());
    // The primary network service, nothing when there is none.
    std::optional<Json> primary();
    // The snapshot of `service`, nothing when it cannot be read.
    std::optional<Json> read(const Json& service);
    void replace(const Json& service, const Json& expected, const Json& updated);

    long helper_pid() const;

    // From another thread: when a request has waited longer than `grace` for its reply, closes
    // the helper's input, waits up to 3 s for it to exit and kills it otherwise; that request and
    // every later one fail with an IoError. Whether it ended the session.
    bool end_stalled_request(std::chrono::milliseconds grace) noexcept;
    // Goes on with a fresh helper after an ended session; IoError when it cannot start. Not while
    // a request waits.
    void restart();

private:
    std::string read_reply();

    const std::string helper_path_;
    std::unique_ptr<Process> helper_;
    // Helpers of ended sessions, kept until the scope ends: another thread may still be ending one.
    std::vector<std::unique_ptr<Process>> retired_;
    std::string pending_;
    bool out_of_step_ = false;  // the rest of an over-long reply is still in the pipe
    std::mutex session_mutex_;
    bool awaiting_ = false;                        // a request was written and its reply has not been read
    std::chrono::steady_clock::time_point asked_;  // when that request was written
    bool ended_ = false;                           // end_pending closed the session
};

// The six applied values for "127.0.0.1:{port}"; ValueError "Invalid loopback proxy endpoint"
// for anything else.
Json proxy_values(const std::string& endpoint);

// What restore makes of a service's `current` values: for each prefix (HTTP, then HTTPS) whose
// host and port still are the `applied` ones, every key still at its applied value gets the
// journalled one back from `original`, or goes when the journal did not have it. Everything else
// stays. ValueError when `original` is needed and is missing (null) or not an object.
Json restored_values(const Json& current, const Json& applied, const Json* original);

class MacProxyLease final : public Lease {
public:
    MacProxyLease(MacSettings& settings, ProtectedFile journal);
    void apply(const std::string& endpoint) override;
    bool is_current(const std::string& endpoint) override;
    void restore() override;
    // On the primary service, sets HTTPEnable or HTTPSEnable 0 where that prefix is on and points
    // at "127.0.0.1" on a port `ours` claims; everything else stays. Services that are not primary
    // are not looked at: the helper names no others.
    bool release_loopback(const std::function<bool(int port)>& ours) override;

    MacSettings& settings;
    ProtectedFile journal;
    std::optional<Json> service;  // what `apply` changed
};

}  // namespace kestrune::platform::macos
