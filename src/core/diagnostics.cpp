#include "core/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/utf8.hpp"
#include "platform/osinfo.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace kestrune {

namespace {

// The stage each failure code belongs to; other codes leave the running stage as it is.
constexpr std::array<std::pair<Code, Stage>, 19> ERROR_STAGE = {{
    {Code::authorization_timeout, Stage::authorization},
    {Code::invalid_device_code, Stage::authorization},
    {Code::invalid_grant, Stage::authorization},
    {Code::invalid_session, Stage::authorization},
    {Code::session_unreadable, Stage::authorization},
    {Code::proxy_pending, Stage::configuration},
    {Code::proxy_inactive, Stage::configuration},
    {Code::proxy_unavailable, Stage::configuration},
    {Code::invalid_proxy_config, Stage::configuration},
    {Code::xray_missing, Stage::xray},
    {Code::xray_start_failed, Stage::xray},
    {Code::xray_stopped, Stage::xray},
    {Code::probe_failed, Stage::probe},
    {Code::proxy_policy, Stage::system_proxy},
    {Code::proxy_pac, Stage::system_proxy},
    {Code::system_proxy_changed, Stage::system_proxy},
    {Code::mac_proxy_permission, Stage::system_proxy},
    {Code::mac_network_service_unavailable, Stage::system_proxy},
    {Code::mac_operation_failed, Stage::system_proxy},
}};

}  // namespace

std::optional<Stage> error_stage(std::string_view code) {
    const std::optional<Code> known = code_named(code);
    for (const auto& [failure, stage] : ERROR_STAGE)
        if (known == failure) return stage;
    return std::nullopt;
}

std::string_view session_state_text(SessionState state) {
    switch (state) {
        case SessionState::unchecked:
            break;
        case SessionState::missing:
            return "未找到本机保存的登录会话";
        case SessionState::origin_changed:
            return "保存的登录属于另一个服务地址";
        case SessionState::saved:
            return "已读取本机保存的登录会话";
        case SessionState::unreadable:
            return "本机保存的登录会话无法读取";
        case SessionState::signed_out:
            return "本机曾执行退出账号";
        case SessionState::rejected:
            return "服务器已拒绝续期，需要重新配对";
        case SessionState::refreshed:
            return "已向服务器续期";
    }
    return "尚未读取";
}

namespace {

constexpr Code FALLBACK_CODE = Code::windows_operation_failed;

// The report's own words, beside the stage, check and session texts above.
namespace text {
constexpr std::string_view DEVELOPMENT_SYSTEM = "开发环境";
constexpr std::string_view DEVELOPMENT_VERSION = "开发版";
constexpr std::string_view UNKNOWN_VERSION = "未知";
constexpr std::string_view CLIENT_STATE = "\n客户端状态：";
constexpr std::string_view THIS_CHECK = "\n本次检测";
constexpr std::string_view COLON = "：";
constexpr std::string_view NOT_CHECKED = "未检测";
constexpr std::string_view MILLISECONDS_OPEN = "（";
constexpr std::string_view MILLISECONDS_CLOSE = " 毫秒）";
constexpr std::string_view LAST_CONNECTION = "\n\n最近一次连接";
constexpr std::string_view SESSION = "\n登录会话：";
constexpr std::string_view RUNNING = "进行中";
constexpr std::string_view FAILED = "失败";
constexpr std::string_view CANCELLED = "已取消";
constexpr std::string_view PASSED = "通过";
constexpr std::string_view NOT_RUN = "未执行";
constexpr std::string_view CODE = "\n诊断代码：";
constexpr std::string_view JOURNAL_SET_ASIDE =
    "\n系统代理恢复：恢复记录无法读取，已另存为 proxy-restore-unreadable.dat；";
constexpr std::string_view SWITCHED_OFF = "已关闭指向失效本机端口的系统代理";
constexpr std::string_view NOTHING_SWITCHED_OFF = "系统代理未指向失效本机端口，未作更改";
}  // namespace text

std::string system_text() {
    const platform::OsInfo os = platform::os_info();
    switch (os.family) {
        case platform::OsFamily::windows:
            return "Windows build " + os.version;
        case platform::OsFamily::macos:
            return "macOS " + os.version;
        case platform::OsFamily::other:
            break;
    }
    return std::string(text::DEVELOPMENT_SYSTEM);
}

bool is_release_like(std::string_view text) {
    // Three groups of one to four ASCII digits separated by '.'.
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
        // Zero digits covers empty text, a leading dot, a doubled dot and a trailing dot, as in
        // "1.2.".
        if (digits < 1 || digits > 4) return false;
        ++groups;
        // The end test has to come before the next line, which reads text[i].
        if (i == text.size()) return groups == 3;
        if (text[i] != '.' || groups == 3) return false;
        ++i;
    }
}

}  // namespace

// Only a reference to the table is kept, so it must outlive this object. The snapshot pointer is
// filled from the start, which lets the other methods dereference it unchecked.
Diagnostics::Diagnostics(const MessageTable& messages)
    : messages_(messages), snapshot_(std::make_shared<const DiagnosticSnapshot>()) {}

// May destroy the previous snapshot, so callers finish reading their reference to it before
// calling this.
void Diagnostics::replace(DiagnosticSnapshot next) {
    snapshot_ = std::make_shared<const DiagnosticSnapshot>(std::move(next));
}

void Diagnostics::start() {
    DiagnosticSnapshot next{Outcome::running, Stage::recovery, {}, std::nullopt};
    auto fresh = std::make_shared<const DiagnosticSnapshot>(std::move(next));
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(fresh);
    session_status_ = SessionState::unchecked;
    journal_note_ = JournalNote::none;
}

void Diagnostics::enter(Stage stage) {
    std::lock_guard lock(mutex_);
    const DiagnosticSnapshot& now = *snapshot_;
    if (now.outcome != Outcome::running || now.active == stage) return;
    DiagnosticSnapshot next{Outcome::running, stage, now.completed, std::nullopt};
    if (now.active) next.completed.push_back(*now.active);
    replace(std::move(next));
}

void Diagnostics::succeed() {
    std::lock_guard lock(mutex_);
    const DiagnosticSnapshot& now = *snapshot_;
    DiagnosticSnapshot next{Outcome::success, std::nullopt, now.completed, std::nullopt};
    // Only the active stage is added; stages that were never entered stay out of the list and are
    // reported as not run.
    if (now.active) next.completed.push_back(*now.active);
    replace(std::move(next));
}

void Diagnostics::fail(std::optional<std::string_view> code) {
    std::string recorded(code_key(FALLBACK_CODE));
    if (code && messages_.find(*code) != messages_.end()) recorded = std::string(*code);
    const std::optional<Stage> stage = error_stage(recorded);
    std::lock_guard lock(mutex_);
    const DiagnosticSnapshot& now = *snapshot_;
    DiagnosticSnapshot next{recorded == code_key(Code::cancelled) ? Outcome::cancelled : Outcome::failed,
                            stage ? stage : now.active, now.completed, recorded};
    replace(std::move(next));
}

void Diagnostics::fail(const std::exception& error) {
    const std::optional<std::string> code = error_code(error);
    if (code) {
        fail(std::optional<std::string_view>(*code));
    } else {
        fail(std::optional<std::string_view>());
    }
}

void Diagnostics::set_session_status(SessionState state) {
    std::lock_guard lock(mutex_);
    session_status_ = state;
}

void Diagnostics::set_journal_note(JournalNote note) {
    std::lock_guard lock(mutex_);
    journal_note_ = note;
}

SessionState Diagnostics::session_status() const {
    std::lock_guard lock(mutex_);
    return session_status_;
}

DiagnosticSnapshot Diagnostics::snapshot() const {
    std::shared_ptr<const DiagnosticSnapshot> copy;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer keeps the snapshot alive, so its strings and list can be copied
        // after the lock is released.
        copy = snapshot_;
    }
    return *copy;
}

std::string Diagnostics::report(std::string_view client_state, const CheckResults& checks) const {
    // Take one consistent pair under the lock (a pointer copy and a short string), format outside
    // it so a connection worker never waits on the formatting.
    std::shared_ptr<const DiagnosticSnapshot> snap;
    SessionState status;
    JournalNote journal;
    {
        std::lock_guard lock(mutex_);
        snap = snapshot_;
        status = session_status_;
        journal = journal_note_;
    }

    std::string out;
    out += "Kestrune Proxy " + client_version() + " · " + system_text();
    out += text::CLIENT_STATE;
    out += client_state;
    out += text::THIS_CHECK;
    for (const Labelled<Check>& check : CHECKS) {
        out += "\n";
        out += check.label;
        out += text::COLON;
        auto it = checks.find(check.value);
        if (it == checks.end()) {
            out += text::NOT_CHECKED;
            continue;
        }
        out += it->second.first;
        if (it->second.second) {
            out += text::MILLISECONDS_OPEN;
            out += std::to_string(*it->second.second);
            out += text::MILLISECONDS_CLOSE;
        }
    }
    out += text::LAST_CONNECTION;
    out += text::SESSION;
    out += session_state_text(status);
    for (const Labelled<Stage>& stage : STAGES) {
        out += "\n";
        out += stage.label;
        out += text::COLON;
        const bool is_active = snap->active == stage.value;
        if (is_active && snap->outcome == Outcome::running) {
            out += text::RUNNING;
        } else if (is_active && snap->outcome == Outcome::failed) {
            out += text::FAILED;
        } else if (is_active && snap->outcome == Outcome::cancelled) {
            out += text::CANCELLED;
        } else if (std::find(snap->completed.begin(), snap->completed.end(), stage.value) != snap->completed.end()) {
            out += text::PASSED;
        } else {
            out += text::NOT_RUN;
        }
    }
    if (journal != JournalNote::none) {
        out += text::JOURNAL_SET_ASIDE;
        out += journal == JournalNote::set_aside_switched_off ? text::SWITCHED_OFF : text::NOTHING_SWITCHED_OFF;
    }
    if (snap->code) {
        auto message = messages_.find(*snap->code);
        out += text::CODE;
        out += *snap->code + " · ";
        out += message != messages_.end() ? message->second : general_fallback();
    }
    return out;
}

std::string version_from_file(const std::string& path) {
    const std::string unknown(text::UNKNOWN_VERSION);
    std::ifstream in(utf8::to_path(path), std::ios::binary);
    if (!in) return unknown;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unknown;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return unknown;
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return unknown;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    return is_release_like(text) ? text : unknown;
}

std::string client_version() {
    if (!platform::packaged_build()) return std::string(text::DEVELOPMENT_VERSION);
    namespace fs = std::filesystem;
    // Windows keeps version.txt beside the executable; a macOS bundle in its resource folder,
    // which is the parent of the bundle's core folder.
    const fs::path folder = platform::IS_MAC ? utf8::to_path(platform::core_folder()).parent_path()
                                             : utf8::to_path(platform::application_folder());
    return version_from_file(utf8::path_text(folder / "version.txt"));
}

std::int64_t elapsed(Duration start) { return round_milliseconds(clock().now() - start); }

}  // namespace kestrune
