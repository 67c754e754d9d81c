// What happened in the latest connection attempt, and the plain-text report the user copies.
// The report holds only fixed texts, stage names, codes, ports, statuses, durations and versions:
// never a token, an account, a node address, an exit address or a visited destination.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "core/report_keys.hpp"

namespace kestrune {

// The stage a failure code belongs to, whatever stage was running when it happened.
std::optional<Stage> error_stage(std::string_view code);
// What the session store last found or did with the stored login session.
enum class SessionState { unchecked, missing, origin_changed, saved, unreadable, signed_out, rejected, refreshed };
// Its line in the report.
std::string_view session_state_text(SessionState state);

enum class Outcome { idle, running, success, failed, cancelled };

// What the attempt's recovery found of the restore journal: nothing to say, or a journal it could
// not read and set aside, after which it switched a dead loopback proxy off or found none.
enum class JournalNote { none, set_aside, set_aside_switched_off };

// One immutable picture of the attempt; always replaced as a whole.
struct DiagnosticSnapshot {
    Outcome outcome = Outcome::idle;
    std::optional<Stage> active;
    std::vector<Stage> completed;     // in the order they were passed
    std::optional<std::string> code;  // a key of the messages table
    bool operator==(const DiagnosticSnapshot&) const = default;
};

// Self-test results by check: the result text and its duration in milliseconds.
using CheckResults = std::map<Check, std::pair<std::string, std::optional<std::int64_t>>>;

using MessageTable = std::map<std::string, std::string, std::less<>>;

class Diagnostics {
public:
    explicit Diagnostics(const MessageTable& messages = MESSAGES);

    void start();
    void enter(Stage stage);
    void succeed();
    // `code` absent stands for a failure that carries no code; it and any code the table lacks
    // are recorded as windows_operation_failed.
    void fail(std::optional<std::string_view> code);
    // Records any failure by its code (ClientError code, or a runtime error's text).
    void fail(const std::exception& error);

    void set_session_status(SessionState state);
    SessionState session_status() const;
    // Reset by `start`; the report says it in a line of its own.
    void set_journal_note(JournalNote note);
    DiagnosticSnapshot snapshot() const;

    // The report text: lines joined by line feeds, no line feed at the end.
    std::string report(std::string_view client_state, const CheckResults& checks) const;

private:
    void replace(DiagnosticSnapshot next);  // caller holds mutex_

    const MessageTable& messages_;
    mutable std::mutex mutex_;
    std::shared_ptr<const DiagnosticSnapshot> snapshot_;
    SessionState session_status_ = SessionState::unchecked;
    JournalNote journal_note_ = JournalNote::none;
};

// The client's version: "开发版" in a development run, else the packaged version.txt, "未知"
// when it cannot be read or has not the form digits.digits.digits (one to four digits each).
std::string client_version();
// The same rule over a given version.txt (exposed so the packaged rule can be exercised).
std::string version_from_file(const std::string& path);

// Milliseconds of clock() since `start` (a clock().now() value), rounded halves to even.
std::int64_t elapsed(Duration start);

}  // namespace kestrune
