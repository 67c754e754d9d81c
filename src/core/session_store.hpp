// The stored login session of one service origin: session.dat read, written, marked and renewed
// under the session lock, and the usage query that renews once on a refusal.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/cancel.hpp"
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

    // read_session changes nothing on the disk but a save still owed; load_session also records
    // the state in the diagnostics. Both fail with ClientError session_unreadable. A record whose
    // save failed is the one they give, and each of them tries that save again.
    SessionRead read_session();
    std::optional<Json> load_session();
    // Stores the record. When the store fails (a full disk, a folder that cannot be written) the
    // record is kept in memory instead, as an approval the service gave once cannot be had again
    // without a new pairing; `unsaved` then says so until a later save succeeds. Never fails.
    void save_session(const Json& record);
    bool unsaved() const;
    // Writes the marker of `reason`, signed_out or rejected; removes the file when that write
    // fails.
    void clear_session(SessionState reason);
    // Under the session lock: the stored record when another thread renewed it meanwhile,
    // otherwise a refreshed one. ClientError invalid_session (401) when nothing is stored;
    // cancelled when `cancel` is set while the service answers.
    Json renew(const Json& record, const CancelFlag* cancel = nullptr);
    // The usage answer, absent when nobody is signed in; one renewal after a 401.
    std::optional<Json> account_usage();

    // Not re-entrant: only renew and the session part of a logout take it.
    std::mutex& session_lock() { return session_lock_; }

private:
    Json envelope_of(const Json& record) const;

    DesktopAPI& service_;
    Diagnostics& attempt_;
    platform::ProtectedFile storage_;
    std::mutex session_lock_;
    // The record whose save failed; held while a save of it is tried again.
    mutable std::mutex unsaved_mutex_;
    std::optional<Json> unsaved_;
};

}  // namespace kestrune
