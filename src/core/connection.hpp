// The one Connection of the window process, made of its pieces: the stored login session
// (SessionStore), the stored preferences (Preferences) and the node catalogue (NodeCatalogue),
// each implementing its own port. The Connection itself is the action controller: connecting,
// disconnecting, signing out and watching the guard, with the access log, the diagnostics, the
// self-test and the updates. The window only drives it, through the ports.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/diagnostics.hpp"
#include "core/guard_handle.hpp"
#include "core/node_catalogue.hpp"
#include "core/nodes.hpp"
#include "core/ports.hpp"
#include "core/preferences.hpp"
#include "core/session_store.hpp"

namespace kestrune {

class DesktopAPI;
class Routing;

// Receives each progress text of a connection attempt, on the worker thread.
using ProgressCallback = std::function<void(const std::string&)>;

// The ports that outlive a call (the usage query, the self-test, the updates) keep the
// connection alive through shared_from_this: a Connection behind them is owned by a shared_ptr.
class Connection : public ActionsPort,
                   public UsagePort,
                   public DiagnosticsPort,
                   public UpdatesPort,
                   public std::enable_shared_from_this<Connection> {
public:
    // Fails with ClientError invalid_origin. Reads the stored preferences; their failures are
    // silent (no node choice; no routing, so connecting fails with invalid_routing).
    // Connections start their guards with `guard_command`.
    Connection(const std::string& origin, const std::string& xray, const std::string& folder,
               std::string guard_command = Guard::default_command());
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Its pieces, each its own port.
    SessionStore& session() { return session_; }
    Preferences& preferences() { return preferences_; }
    NodeCatalogue& catalogue() { return catalogue_; }

    // The opener the device pairing shows its page with; the platform's own when never set.
    void set_browser(std::function<bool(const std::string& url)> opener);

    // Fixed at construction.
    DesktopAPI& api() const;
    const std::string& xray() const;    // absolute, symbolic links resolved
    const std::string& folder() const;  // the data folder
    const std::string& guard_command() const;

    // Safe from any thread.
    std::shared_ptr<Guard> guard() const;
    Diagnostics& diagnostics() const;

    // Connects and returns the exit address. Runs on the window's worker thread.
    std::string connect(const CancelFlag& cancelled, const ProgressCallback& progress) override;
    // The node to use: the preferred one when the configuration has it, else the first. Its
    // request ends as ClientError cancelled once `cancel` is set.
    Node proxy_node(const Json& record, bool update_catalogue = false, const CancelFlag* cancel = nullptr);
    // Closes the guard (if any) and puts back any journalled system-proxy change.
    void disconnect() override;
    // Whether the running guard has ended, or reported that it ends; never waits.
    bool guard_ended() override;
    // When the guard has ended: records its failure, disconnects and throws it as a ClientError.
    void check_guard() override;
    void set_guard_watch(std::function<void()> wake) override;
    // Disconnects, revokes the session at the service and clears it locally in any case;
    // ClientError logout_unconfirmed when the service did not confirm.
    void logout() override;
    std::optional<std::string> active_node_label() const override;
    bool session_unsaved() const override;
    std::string api_origin() const override;

    std::function<std::optional<Json>()> usage_query() override;
    std::function<std::optional<TrafficCounters>(int stats_port)> traffic_query() override;
    std::optional<GuardInfo> current_guard() const override;
    AccessLog& access_log() override;

    std::string diagnostic_report(const std::string& client_state, const CheckResults& checks) const override;
    void check_connection(CancelFlag& stop, const CheckSink& sink) override;

    std::optional<Release> check_release(const std::string& installed) override;
    std::optional<std::string> download_release(const Release& release, const CancelFlag& stop,
                                                const DownloadProgress& progress) override;

private:
    struct State;
    std::string connect_sequence(const CancelFlag& cancelled, const ProgressCallback& progress);

    // What the pieces share, made before them: the service's API client, the core's resolved
    // path, the data folder and the diagnostics of the latest attempt.
    std::unique_ptr<DesktopAPI> api_;
    const std::string xray_;
    const std::string folder_;
    mutable Diagnostics diagnostics_{MESSAGES};
    SessionStore session_;
    Preferences preferences_;
    NodeCatalogue catalogue_;
    std::unique_ptr<State> state_;
};

}  // namespace kestrune
