#include "core/session_store.hpp"

#include <stdexcept>
#include <string_view>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "core/api.hpp"

namespace kestrune {
namespace {

// The markers session.dat keeps in place of a record.
constexpr std::string_view SIGNED_OUT_MARKER = "signed_out";
constexpr std::string_view REJECTED_MARKER = "rejected";

// Member-by-member equality, whatever order the members were written in.
bool same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

SessionStore::SessionStore(DesktopAPI& api, const std::string& folder, Diagnostics& diagnostics)
    : service_(api), attempt_(diagnostics), storage_(utf8::path_text(utf8::to_path(folder) / platform::SESSION_FILE)) {}

SessionRead SessionStore::read_session() {
    {
        std::lock_guard lock(unsaved_mutex_);
        if (unsaved_) {
            const Json record = *unsaved_;
            try {
                storage_.write(envelope_of(record));
                unsaved_.reset();
            } catch (const std::exception&) {
                // Owed still: the next read tries again.
            }
            return {record, SessionState::saved};
        }
    }
    const ClientError unreadable(Code::session_unreadable);
    std::optional<Json> stored;
    try {
        stored = storage_.read();
    } catch (const std::exception&) {
        throw unreadable;
    }
    if (!stored) return {std::nullopt, SessionState::missing};
    if (!stored->is_object()) throw unreadable;
    if (json_text_member(*stored, "origin") != service_.origin) return {std::nullopt, SessionState::origin_changed};
    auto marker = json_text_member(*stored, "state");
    if (marker == SIGNED_OUT_MARKER) return {std::nullopt, SessionState::signed_out};
    if (marker == REJECTED_MARKER) return {std::nullopt, SessionState::rejected};
    auto record = stored->find("session");
    if (record == stored->end()) throw unreadable;
    try {
        return {validate_session(*record), SessionState::saved};
    } catch (const std::exception&) {
        throw unreadable;
    }
}

std::optional<Json> SessionStore::load_session() {
    try {
        SessionRead read = read_session();
        attempt_.set_session_status(read.state);
        return std::move(read.record);
    } catch (const ClientError&) {
        attempt_.set_session_status(SessionState::unreadable);
        throw;
    }
}

Json SessionStore::envelope_of(const Json& record) const {
    Json envelope = Json::object();
    envelope["origin"] = service_.origin;
    envelope["session"] = record;
    return envelope;
}

void SessionStore::save_session(const Json& record) {
    std::lock_guard lock(unsaved_mutex_);
    try {
        storage_.write(envelope_of(record));
        unsaved_.reset();
    } catch (const std::exception&) {
        unsaved_ = record;
    }
}

bool SessionStore::unsaved() const {
    std::lock_guard lock(unsaved_mutex_);
    return unsaved_.has_value();
}

void SessionStore::clear_session(SessionState reason) {
    if (reason != SessionState::signed_out && reason != SessionState::rejected)
        throw std::invalid_argument("no marker stands for this session state");
    attempt_.set_session_status(reason);
    Json marker = Json::object();
    marker["origin"] = service_.origin;
    marker["state"] = std::string(reason == SessionState::rejected ? REJECTED_MARKER : SIGNED_OUT_MARKER);
    {
        std::lock_guard lock(unsaved_mutex_);
        unsaved_.reset();  // signed out or refused: no record is owed any more
    }
    try {
        storage_.write(marker);
    } catch (const std::exception&) {
        // No record may stay behind: remove the file when the marker cannot be written.
        storage_.clear();
    }
}

Json SessionStore::renew(const Json& record, const CancelFlag* cancel) {
    std::lock_guard lock(session_lock_);
    SessionRead current = read_session();
    if (!current.record) throw ClientError(Code::invalid_session, 401);
    // Another thread renewed this record while we waited for the lock.
    if (!same_json(*current.record, record)) return *current.record;
    Json renewed;
    try {
        renewed = service_.refresh(record, cancel);
    } catch (const ClientError& error) {
        if (error.status() == 401) {
            try {
                clear_session(SessionState::rejected);
            } catch (const std::exception&) {
                // The refusal is the failure to report; a stale record left behind is
                // refused again at the next renewal.
            }
        }
        throw;
    }
    save_session(renewed);
    attempt_.set_session_status(SessionState::refreshed);
    return renewed;
}

std::optional<Json> SessionStore::account_usage() {
    SessionRead current = read_session();
    if (!current.record) return std::nullopt;
    try {
        return service_.usage(*current.record);
    } catch (const ClientError& error) {
        if (error.status() != 401) throw;
    }
    return service_.usage(renew(*current.record));
}

}  // namespace kestrune
