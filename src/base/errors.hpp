// The client's failure vocabulary: coded failures and the messages the user sees for them.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune {

// Every code the client raises itself. A code that another party names (the service's error
// answer, the guard's error line, the macOS helper) is passed on as text, whether or not it is one
// of these.
enum class Code {
    already_running,
    invalid_origin,
    api_unreachable,
    invalid_response,
    browser_unavailable,
    authorization_timeout,
    invalid_device_code,
    cancelled,
    invalid_grant,
    invalid_session,
    session_unreadable,
    proxy_pending,
    proxy_inactive,
    proxy_unavailable,
    rate_limited,
    xray_missing,
    xray_start_failed,
    xray_stopped,
    probe_failed,
    proxy_policy,
    proxy_pac,
    system_proxy_changed,
    invalid_proxy_config,
    invalid_routing,
    routing_assets_missing,
    windows_operation_failed,
    mac_operation_failed,
    mac_proxy_permission,
    mac_network_service_unavailable,
    logout_unconfirmed,
    data_folder_unwritable,
    data_folder_not_owned,
    api_error,
    update_unsupported,
    update_invalid,
    update_download_failed,
};

// Who shows a code to the user: MESSAGES, the update panel with texts of its own, or the place
// that catches it, with its own fallback.
enum class ShownBy { messages, update_panel, fallback };

struct CodeEntry {
    Code code;
    std::string_view key;      // the code as text: in runtime errors, on the guard pipe, in the report
    std::string_view message;  // its MESSAGES entry; empty unless shown by MESSAGES
    ShownBy shown_by = ShownBy::messages;
};

// Every code with its text, in the order of the enumeration.
inline constexpr std::array<CodeEntry, 36> CODES = {{
    {Code::already_running, "already_running", "Kestrune 已在运行，或正在恢复系统代理。"},
    {Code::invalid_origin, "invalid_origin", "请检查业务 API 地址。"},
    {Code::api_unreachable, "api_unreachable", "业务服务暂时无法访问，请检查网络或测试隧道。"},
    {Code::invalid_response, "invalid_response", "业务服务返回了无法识别的响应。"},
    {Code::browser_unavailable, "browser_unavailable", "无法打开默认浏览器。"},
    {Code::authorization_timeout, "authorization_timeout", "授权已超时，请重新连接。"},
    {Code::invalid_device_code, "invalid_device_code", "配对码已失效，请点「连接」生成新的配对码。"},
    {Code::cancelled, "cancelled", "已取消连接。"},
    {Code::invalid_grant, "invalid_grant", "授权已失效，请重新连接。"},
    {Code::invalid_session, "invalid_session", "登录已失效，请重新授权。"},
    {Code::session_unreadable, "session_unreadable",
     "无法读取本机保存的登录会话。请使用原系统账号，或退出账号后重新配对。"},
    {Code::proxy_pending, "proxy_pending", "代理账号正在开通，请稍后重试。"},
    {Code::proxy_inactive, "proxy_inactive", "代理账号已停用或试用已到期。"},
    {Code::proxy_unavailable, "proxy_unavailable", "代理配置暂时不可用，请稍后重试。"},
    {Code::rate_limited, "rate_limited", "操作太频繁，请稍后重试。"},
    {Code::xray_missing, "xray_missing", "未找到 Xray 内核。"},
    {Code::xray_start_failed, "xray_start_failed", "Xray 启动失败。"},
    {Code::xray_stopped, "xray_stopped", "Xray 意外停止，系统代理已尝试恢复。"},
    {Code::probe_failed, "probe_failed", "代理连通性检查失败，请检查网络后重试。"},
    {Code::proxy_policy, "proxy_policy", "当前系统代理由策略管理，无法安全修改。"},
    {Code::proxy_pac, "proxy_pac", "检测到系统代理脚本，无法安全切换到手动代理。"},
    {Code::system_proxy_changed, "system_proxy_changed", "系统代理设置已被更改，Kestrune 已断开。"},
    {Code::invalid_proxy_config, "invalid_proxy_config", "代理配置格式不受支持。"},
    {Code::invalid_routing, "invalid_routing", "路由设置无法读取，请在「域名规则」中重新保存。"},
    {Code::routing_assets_missing, "routing_assets_missing", "缺少大陆路由数据，请安装包含路由数据的新版客户端。"},
    {Code::windows_operation_failed, "windows_operation_failed", "系统操作失败，请检查系统代理设置后重试。"},
    {Code::mac_operation_failed, "mac_operation_failed", "macOS 系统代理设置操作失败，请重试。"},
    {Code::mac_proxy_permission, "mac_proxy_permission", "无法修改 macOS 系统代理。请在系统授权窗口确认后重试。"},
    {Code::mac_network_service_unavailable, "mac_network_service_unavailable",
     "找不到可用的 macOS 网络服务。请连接 Wi-Fi 或以太网后重试。"},
    {Code::logout_unconfirmed, "logout_unconfirmed", "本机会话已清除，服务器撤销暂未确认。"},
    {Code::data_folder_unwritable, "data_folder_unwritable",
     "无法写入本机数据文件夹，请检查磁盘空间和文件夹权限后重试。"},
    {Code::data_folder_not_owned, "data_folder_not_owned",
     "本机数据文件夹属于其他系统账号，Kestrune 无法安全使用。请移走该文件夹后重新打开客户端。"},
    {Code::api_error, "api_error", "", ShownBy::fallback},
    {Code::update_unsupported, "update_unsupported", "", ShownBy::update_panel},
    {Code::update_invalid, "update_invalid", "", ShownBy::update_panel},
    {Code::update_download_failed, "update_download_failed", "", ShownBy::update_panel},
}};

static_assert([] {
    for (std::size_t i = 0; i < CODES.size(); ++i)
        if (CODES[i].code != static_cast<Code>(i) ||
            CODES[i].message.empty() != (CODES[i].shown_by != ShownBy::messages))
            return false;
    return true;
}());

constexpr std::string_view code_key(Code code) { return CODES[static_cast<std::size_t>(code)].key; }

// The code of this text, when it is one of ours.
constexpr std::optional<Code> code_named(std::string_view key) {
    for (const CodeEntry& entry : CODES)
        if (entry.key == key) return entry.code;
    return std::nullopt;
}

// A code of ours, named or written as a literal: a literal is looked up while compiling, so a
// misspelt one does not compile.
struct KnownCode {
    constexpr KnownCode(Code code) : code(code) {}
    consteval KnownCode(const char* key) : code(lookup(key)) {}
    Code code;

private:
    static consteval Code lookup(std::string_view key) {
        const std::optional<Code> found = code_named(key);
        if (!found) throw "not an error code of the client";  // not a constant: fails to compile
        return *found;
    }
};

// A failure with a symbolic code and the HTTP status that caused it (0 when none).
// Its message text is the code, so a handler can read the code of any runtime error alike.
class ClientError : public std::runtime_error {
public:
    explicit ClientError(KnownCode code, int status = 0)
        : ClientError(Text{}, std::string(code_key(code.code)), status) {}
    // A code that another party named, passed on unchanged.
    static ClientError named(const std::string& code, int status = 0) { return ClientError(Text{}, code, status); }

    const std::string& code() const noexcept { return code_; }
    int status() const noexcept { return status_; }
    bool is(Code code) const noexcept { return code_ == code_key(code); }

private:
    struct Text {};
    ClientError(Text, const std::string& code, int status) : std::runtime_error(code), code_(code), status_(status) {}
    std::string code_;
    int status_;
};

// The three failure kinds that carry no code. They are not runtime errors, so their
// message text is never mistaken for a code.
class KindFailure : public std::exception {
public:
    explicit KindFailure(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};
// Operating system, file, pipe, socket or child process.
class IoError : public KindFailure {
    using KindFailure::KindFailure;
};
// Malformed data, such as text that is not JSON.
class ValueError : public KindFailure {
    using KindFailure::KindFailure;
};
// A required JSON member is missing.
class KeyError : public KindFailure {
    using KindFailure::KindFailure;
};

// Raise a plain runtime error whose message text is the code.
[[noreturn]] inline void fail(KnownCode code) { throw std::runtime_error(std::string(code_key(code.code))); }
// The same for a code that another program named, passed on unchanged.
[[noreturn]] inline void pass_on(const std::string& code) { throw std::runtime_error(code); }

// The code a failure carries: a ClientError's code, or the text of any other runtime error.
// The kinds without a code, and system errors (whose text is the system's), have none.
std::optional<std::string> error_code(const std::exception& error);
// Whether the failure carries `code`.
bool has_code(const std::exception& error, Code code);

// Code to user-facing message: the CODES shown by MESSAGES; read by any thread.
extern const std::map<std::string, std::string, std::less<>> MESSAGES;

// The message for a code, or the caller's fallback for a code without an entry.
std::string message_for(std::string_view code, std::string_view fallback);

// The general fallback text on every platform.
const std::string& general_fallback();

}  // namespace kestrune
