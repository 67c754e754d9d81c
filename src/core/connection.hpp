// The one Connection of the window process: the service origin's API client, the stored login
// session, the routing and node choice, the node catalogue, the running guard and its access log.
// Connecting, disconnecting and signing out run here; the window only drives them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/diagnostics.hpp"
#include "core/guard_handle.hpp"
#include "core/nodes.hpp"

namespace kestrune {

class DesktopAPI;
class Routing;

// What the stored session envelope holds: the record when it is "saved", absent otherwise.
struct SessionRead {
    std::optional<Json> record;
    SessionState state;  // missing, origin_changed, signed_out, rejected or saved
};

// Receives each progress text of a connection attempt, on the worker thread.
using ProgressCallback = std::function<void(const std::string&)>;

class Connection {
public:
    // Fails with ClientError invalid_origin. Reads the node choice and the routing; their
    // failures are silent (no preference; no routing, so connecting fails with invalid_routing).
    // Connections start their guards with `guard_command`.
    Connection(const std::string& origin, const std::string& xray, const std::string& folder,
               std::string guard_command = Guard::default_command());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The opener the device pairing shows its page with; the platform's own when never set.
    void set_browser(std::function<bool(const std::string& url)> opener);

    // Fixed at construction.
    DesktopAPI& api() const;
    const std::string& origin() const;
    const std::string& xray() const;    // absolute, symbolic links resolved
    const std::string& folder() const;  // the data folder

    // Shared state: every read returns a consistent copy, safe from any thread. The catalogue
    // is replaced whole, never changed in place, so a reader may keep the one it got.
    std::shared_ptr<const std::vector<Node>> nodes() const;
    std::optional<Node> active_node() const;
    std::string preferred_node() const;
    std::optional<Routing> routing() const;
    std::shared_ptr<Guard> guard() const;
    AccessLog& access_log() const;
    Diagnostics& diagnostics() const;

    // Preferences. A failed write propagates and leaves the in-memory value unchanged.
    void save_routing(const Routing& routing);
    // False (and nothing written) when the identifier is not in the current catalogue.
    bool select_node(const std::string& id);

    // The session store. read_session changes nothing; load_session also records the state in
    // the diagnostics. Both fail with ClientError session_unreadable.
    SessionRead read_session();
    std::optional<Json> load_session();
    void save_session(const Json& record);
    // Writes the marker of `reason`, signed_out or rejected; removes the file when that write
    // fails.
    void clear_session(SessionState reason);
    // Under the session lock: the stored record when another thread renewed it meanwhile,
    // otherwise a refreshed one. ClientError invalid_session (401) when nothing is stored.
    Json renew(const Json& record);
    // The usage answer, absent when nobody is signed in; one renewal after a 401.
    std::optional<Json> account_usage();

    // Connects and returns the exit address. Runs on the window's worker thread.
    std::string connect(const CancelFlag& cancelled, const ProgressCallback& progress);
    // The node to use: the preferred one when the configuration has it, else the first.
    Node proxy_node(const Json& record, bool update_catalogue = false);
    // Closes the guard (if any) and puts back any journalled system-proxy change.
    void disconnect();
    // When the guard has ended: records its failure, disconnects and throws it as a ClientError.
    void check_guard();
    // Disconnects, revokes the session at the service and clears it locally in any case;
    // ClientError logout_unconfirmed when the service did not confirm.
    void logout();

private:
    struct State;
    std::string connect_sequence(const CancelFlag& cancelled, const ProgressCallback& progress);
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
