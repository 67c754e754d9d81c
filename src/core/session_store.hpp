// The stored login session of one service origin: session.dat read, written, marked and renewed
// under the session lock, and the usage query that renews once on a refusal.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "core/diagnostics.hpp"
#include "platform/family.hpp"

namespace kestrune {

class DesktopAPI;

// What the stored session envelope holds: the record when it is "saved", absent otherwise.
struct SessionRead {
    std::optional<Json> record;
    SessionState state;  // missing, origin_changed, signed_out, rejected or saved
};

class SessionStore {
public:
    // Over session.dat in `folder`, for the origin of `api`; records what it finds in `diagnostics`.
    SessionStore(DesktopAPI& api, const std::string& folder, Diagnostics& diagnostics);
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // read_session changes nothing; load_session also records the state in the diagnostics.
    // Both fail with ClientError session_unreadable.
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

protected:
    // Not re-entrant: only renew and the session part of a logout take it.
    std::mutex& session_lock() { return session_lock_; }

private:
    DesktopAPI& service_;
    Diagnostics& attempt_;
    platform::ProtectedFile storage_;
    std::mutex session_lock_;
};

}  // namespace kestrune
