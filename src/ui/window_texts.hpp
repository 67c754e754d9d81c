// The main window's changing texts: the connection card's badge, button and status line, the
// figures' placeholders and the window's own message boxes. The dashboard shows the first of a
// state and the window the later ones, so each is written once, here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::ui::window_texts {

// The connection badge.
inline constexpr std::string_view BADGE_CONNECTED = "已连接";
inline constexpr std::string_view BADGE_IDLE = "未连接";
inline constexpr std::string_view BADGE_CONNECTING = "正在连接";
inline constexpr std::string_view BADGE_WORKING = "处理中";
inline constexpr std::string_view BADGE_CLOSING = "正在退出";

// The connection button.
inline constexpr std::string_view CONNECT = "连接";
inline constexpr std::string_view DISCONNECT = "断开";
inline constexpr std::string_view CANCEL = "取消";
inline constexpr std::string_view WAIT = "请稍候…";

// The status line.
inline constexpr std::string_view STARTING = "正在初始化…";
inline constexpr std::string_view CANCELLING = "正在取消…";
inline constexpr std::string_view SIGNED_OUT = "已退出登录。";
inline constexpr std::string_view DISCONNECTED = "已断开。";
inline constexpr std::string_view CLOSING = "正在关闭并恢复系统代理…";
inline constexpr std::string_view RECOVERING = "连接已中断，正在恢复系统代理…";
inline constexpr std::string_view SWITCHING_ROUTE = "正在切换路由并重新连接…";
// What a failed action, or a guard found ended, shows when its code has no message of its own.
inline constexpr std::string_view ACTION_FALLBACK = "操作失败，请重试。";
inline constexpr std::string_view GUARD_FALLBACK = "代理已断开。";
inline std::string connected(const std::string& node, const std::string& address) {
    return "已连接 · " + node + " · 出口 " + address;
}

// The pairing text of the connect flow, "配对码  {code}\n请在以下页面输入配对码并授权\n{url}",
// as its parts; absent for any other status.
struct PairingText {
    std::string code, url;
};
inline std::optional<PairingText> pairing_text(std::string_view status) {
    constexpr std::string_view head = "配对码  ", middle = "\n请在以下页面输入配对码并授权\n";
    if (status.substr(0, head.size()) != head) return std::nullopt;
    const std::size_t at = status.find(middle);
    if (at == std::string_view::npos) return std::nullopt;
    PairingText parts{std::string(status.substr(head.size(), at - head.size())),
                      std::string(status.substr(at + middle.size()))};
    if (parts.code.empty() || parts.url.empty() || parts.url.find('\n') != std::string::npos) return std::nullopt;
    return parts;
}
inline constexpr std::string_view PAIRING_HINT = "请在以下页面输入配对码并授权：";
inline constexpr std::string_view COPY = "复制";
inline constexpr std::string_view COPIED = "已复制";

// The plan usage's state word, after "套餐剩余 · " and "套餐流量 · ".
inline constexpr std::string_view USAGE_QUERYING = "正在查询…";
inline constexpr std::string_view USAGE_SIGNING_OUT = "正在退出…";
inline constexpr std::string_view USAGE_UNAVAILABLE = "暂不可用";
inline constexpr std::string_view USAGE_SIGNED_OUT = "未登录";
inline constexpr std::string_view REMAINING_QUERYING = "套餐剩余 · 正在查询…";
inline constexpr std::string_view DETAIL_QUERYING = "套餐流量 · 正在查询…";

// The live rate's placeholders.
inline constexpr std::string_view RATE_IDLE = "实时流量 · 未连接";
inline constexpr std::string_view RATE_READING = "实时流量 · 正在读取…";
inline constexpr std::string_view RATE_UNAVAILABLE = "实时流量 · 暂不可用";

// The check button of starting with the system.
inline constexpr std::string_view LOGIN_ITEM = "开机自动启动";

// The routing hint after a save.
inline constexpr std::string_view SAVED_RECONNECT = "已保存，重新连接后生效。";
inline constexpr std::string_view SAVED_NEXT = "已保存，下次连接生效。";

// Message boxes.
inline constexpr std::string_view SIGNOUT_TITLE = "退出 Kestrune 账号";
inline constexpr std::string_view SIGNOUT_QUESTION =
    "退出账号后，下次连接需要重新配对。\n如果只是隐藏客户端，可以点窗口关闭按钮。\n\n确定退出账号吗？";
inline constexpr std::string_view RESTORE_UNCONFIRMED =
    "系统代理恢复未确认。请重新启动客户端恢复，或检查系统代理设置。";
inline constexpr std::string_view ROUTING_TITLE = "路由设置";
inline constexpr std::string_view LOGIN_ITEM_TITLE = "开机自动启动";
inline constexpr std::string_view LOGIN_ITEM_ON_FAILED =
    "无法设置开机自动启动。系统拒绝写入启动项，请检查系统权限或策略后重试。";
inline constexpr std::string_view LOGIN_ITEM_OFF_FAILED =
    "无法取消开机自动启动。系统拒绝更改启动项，请检查系统权限或策略后重试。";
inline constexpr std::string_view ROUTING_SAVE_FAILED = "无法保存路由设置。";

}  // namespace kestrune::ui::window_texts
