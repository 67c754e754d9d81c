#include "base/errors.hpp"

#include <system_error>

namespace kestrune {

const std::map<std::string, std::string, std::less<>> MESSAGES = {
    {"already_running", "Kestrune 已在运行，或正在恢复系统代理。"},
    {"invalid_origin", "请检查业务 API 地址。"},
    {"api_unreachable", "业务服务暂时无法访问，请检查网络或测试隧道。"},
    {"invalid_response", "业务服务返回了无法识别的响应。"},
    {"browser_unavailable", "无法打开默认浏览器。"},
    {"authorization_timeout", "授权已超时，请重新连接。"},
    {"invalid_device_code", "配对码已失效，请点「连接」生成新的配对码。"},
    {"cancelled", "已取消连接。"},
    {"invalid_grant", "授权已失效，请重新连接。"},
    {"invalid_session", "登录已失效，请重新授权。"},
    {"session_unreadable", "无法读取本机保存的登录会话。请使用原系统账号，或退出账号后重新配对。"},
    {"proxy_pending", "代理账号正在开通，请稍后重试。"},
    {"proxy_inactive", "代理账号已停用或试用已到期。"},
    {"proxy_unavailable", "代理配置暂时不可用，请稍后重试。"},
    {"rate_limited", "操作太频繁，请稍后重试。"},
    {"xray_missing", "未找到 Xray 内核。"},
    {"xray_start_failed", "Xray 启动失败。"},
    {"xray_stopped", "Xray 意外停止，系统代理已尝试恢复。"},
    {"probe_failed", "代理连通性检查失败，请检查网络后重试。"},
    {"proxy_policy", "当前系统代理由策略管理，无法安全修改。"},
    {"proxy_pac", "检测到系统代理脚本，无法安全切换到手动代理。"},
    {"system_proxy_changed", "系统代理设置已被更改，Kestrune 已断开。"},
    {"invalid_proxy_config", "代理配置格式不受支持。"},
    {"invalid_routing", "路由设置无法读取，请在「域名规则」中重新保存。"},
    {"routing_assets_missing", "缺少大陆路由数据，请安装包含路由数据的新版客户端。"},
    {"windows_operation_failed", "系统操作失败，请检查系统代理设置后重试。"},
    {"mac_operation_failed", "macOS 系统代理设置操作失败，请重试。"},
    {"mac_proxy_permission", "无法修改 macOS 系统代理。请在系统授权窗口确认后重试。"},
    {"mac_network_service_unavailable", "找不到可用的 macOS 网络服务。请连接 Wi-Fi 或以太网后重试。"},
    {"logout_unconfirmed", "本机会话已清除，服务器撤销暂未确认。"},
    {"data_folder_unwritable", "无法写入本机数据文件夹，请检查磁盘空间和文件夹权限后重试。"},
    {"data_folder_not_owned",
     "本机数据文件夹属于其他系统账号，Kestrune 无法安全使用。请移走该文件夹后重新打开客户端。"},
};

std::optional<std::string> error_code(const std::exception& error) {
    if (auto* client = dynamic_cast<const ClientError*>(&error)) return client->code();
    if (dynamic_cast<const std::system_error*>(&error)) return std::nullopt;
    if (dynamic_cast<const std::runtime_error*>(&error)) return std::string(error.what());
    return std::nullopt;
}

std::string message_for(std::string_view code, std::string_view fallback) {
    auto it = MESSAGES.find(code);
    return it != MESSAGES.end() ? it->second : std::string(fallback);
}

const std::string& general_fallback() { return MESSAGES.at("windows_operation_failed"); }

}  // namespace kestrune
