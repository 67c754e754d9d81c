// What the window asks of the connection, split by feature: each dialog takes only the port it
// uses, so its tests' double implements only that. Each piece of the connection implements its
// own port.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"
#include "core/diagnostics.hpp"
#include "core/nodes.hpp"
#include "core/preference_list.hpp"
#include "core/routing.hpp"
#include "core/selftest.hpp"
#include "core/telemetry.hpp"
#include "core/updater.hpp"

namespace kestrune {

class AccessLog;

// The connection actions of the main window.
class ActionsPort {
public:
    using Progress = std::function<void(const std::string& text)>;

    virtual ~ActionsPort() = default;

    // Worker thread. Connects, calling `progress` with each progress text on the calling thread;
    // looks at `cancel` at its cancellation points. Returns the exit address text.
    virtual std::string connect(const CancelFlag& cancel, const Progress& progress) = 0;
    // Worker thread (disconnect, switch), and the UI thread when the window closes.
    virtual void disconnect() = 0;
    // Worker thread.
    virtual void logout() = 0;
    // UI thread, while connected and idle; never waits: whether the guard process has ended.
    virtual bool guard_ended() = 0;
    // Worker thread, once the guard has ended: records its failure, disconnects (which may wait
    // on the system's helper) and throws it as a ClientError.
    virtual void check_guard() = 0;
    // `wake` runs, on a thread of the connection's, when a connected guard reports that it ends,
    // so that the window looks at once instead of at its next tick. Null stops it. UI thread.
    virtual void set_guard_watch(std::function<void()> wake) { (void)wake; }

    // The label of `active_node`, absent when no node is active. Read by the UI thread.
    virtual std::optional<std::string> active_node_label() const = 0;
    // Whether the login session is held in memory only, as its last save failed (the data folder
    // or the disk would not take it). Read by the UI thread.
    virtual bool session_unsaved() const { return false; }
    // The service origin the connection talks to.
    virtual std::string api_origin() const = 0;
};

// The running guard as the traffic display follows it: an identity that no later guard of this
// process shares, and its statistics port once it has reported ready.
struct GuardInfo {
    std::uint64_t id = 0;
    std::optional<int> stats_port;
};

// Plan usage and live traffic.
class UsagePort {
public:
    virtual ~UsagePort() = default;

    // The jobs run on worker threads and own what they use, so one still running when the
    // window and this port are gone touches nothing that went with them. The usage job returns
    // the service's answer, absent when nobody is signed in, and throws as the service client
    // does; the counter job returns nothing on any failure.
    virtual std::function<std::optional<Json>()> usage_query() = 0;
    virtual std::function<std::optional<TrafficCounters>(int stats_port)> traffic_query() = 0;
    // The current guard, absent while none runs. Safe from any thread.
    virtual std::optional<GuardInfo> current_guard() const = 0;
    // The connection's ring of access records; it outlives the window.
    virtual AccessLog& access_log() = 0;
};

// The node catalogue, the node choice and the speed test.
class NodesPort {
public:
    virtual ~NodesPort() = default;

    // The catalogue of the last configuration fetched; replaced whole, so an unchanged one is
    // the very same value.
    virtual std::shared_ptr<const std::vector<Node>> nodes() const = 0;
    virtual std::string preferred_node() const = 0;
    virtual std::optional<std::string> active_node_id() const = 0;
    // UI thread: stores the choice; false when the node is not in the catalogue; throws when
    // the write fails.
    virtual bool select_node(const std::string& id) = 0;
    // The picker's worker thread: measures one node through a core of its own.
    virtual SpeedResult speed_test(const Node& node, CancelFlag& stop) = 0;
};

// The stored preferences of core/preference_list.hpp, typed by their entries there.
class PreferencesPort {
public:
    virtual ~PreferencesPort() = default;

    // The value in force: as read when the connection was made, or as last saved; absent when
    // the stored one could not be read.
    template <class T>
    std::optional<T> get(const Preference<T>& preference) const {
        const std::any value = value_of(preference.file);
        if (const T* held = std::any_cast<T>(&value)) return *held;
        return std::nullopt;
    }
    // UI thread: writes the preference's file, then makes `value` the one in force; throws when
    // the write fails, and the value in force stays.
    template <class T>
    void set(const Preference<T>& preference, const T& value) {
        save(
            preference.file, [&](std::string_view origin) { return preference.write(value, origin); }, value);
    }

protected:
    // The value in force of the preference stored in `file`; empty when it has none.
    virtual std::any value_of(std::string_view file) const = 0;
    // Stores `data` (told the origin) in `file`, then makes `value` the one in force.
    virtual void save(std::string_view file, const std::function<Json(std::string_view origin)>& data,
                      std::any value) = 0;
};

// Starting with the system, which the system itself keeps rather than the data folder.
class DesktopPort {
public:
    virtual ~DesktopPort() = default;

    // UI thread: whether the system starts this client at login, as the system has it now.
    virtual bool starts_at_login() const = 0;
    // UI thread: registers the client to start at login, or removes it; throws when the system
    // refuses (a read-only folder, a policy), and then nothing has changed.
    virtual void set_starts_at_login(bool on) = 0;
};

// The connection stages, the diagnostic report and the self-test.
class DiagnosticsPort {
public:
    virtual ~DiagnosticsPort() = default;

    // UI thread: the report of the latest connection attempt with these self-test results.
    virtual std::string diagnostic_report(const std::string& client_state, const CheckResults& checks) const = 0;
    // Worker thread: the self-test. It may still run after the window, and the port, have gone.
    virtual void check_connection(CancelFlag& stop, const CheckSink& sink) = 0;
};

// Release check and verified download (Windows). Both run on the update worker and may still
// run after the window, and the port, have gone.
class UpdatesPort {
public:
    virtual ~UpdatesPort() = default;

    virtual std::optional<Release> check_release(const std::string& installed) = 0;
    // Into the data folder; absent when `stop` ended the download.
    virtual std::optional<std::string> download_release(const Release& release, const CancelFlag& stop,
                                                        const DownloadProgress& progress) = 0;
};

}  // namespace kestrune
