// The two vocabularies of the diagnostic report: the stages of a connection and the checks of the
// self-test, each an enumeration with its one table of keys and labels, in report order.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrune {

// A value with its key (its text on the guard pipe and in tests) and the label the report shows.
template <class E>
struct Labelled {
    E value;
    std::string_view key;
    std::string_view label;
};

// The stages of a connection.
enum class Stage { recovery, authorization, configuration, xray, probe, system_proxy };

inline constexpr std::array<Labelled<Stage>, 6> STAGES = {{
    {Stage::recovery, "recovery", "原代理设置恢复"},
    {Stage::authorization, "authorization", "账号授权"},
    {Stage::configuration, "configuration", "获取代理配置"},
    {Stage::xray, "xray", "Xray 启动"},
    {Stage::probe, "probe", "代理出口探测"},
    {Stage::system_proxy, "system_proxy", "系统代理设置"},
}};

// The checks of the connectivity self-test.
enum class Check { dns, tcp, tls, http, config, egress };

inline constexpr std::array<Labelled<Check>, 6> CHECKS = {{
    {Check::dns, "dns", "DNS 解析"},
    {Check::tcp, "tcp", "TCP 连接"},
    {Check::tls, "tls", "TLS 证书与握手"},
    {Check::http, "http", "业务服务响应"},
    {Check::config, "config", "账号代理配置"},
    {Check::egress, "egress", "Xray 出网"},
}};

// Each table lists every value once, in the order of its enumeration.
template <class E, std::size_t N>
constexpr bool in_enumeration_order(const std::array<Labelled<E>, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].value != static_cast<E>(i)) return false;
    return true;
}
static_assert(in_enumeration_order(STAGES) && in_enumeration_order(CHECKS));

template <class E, std::size_t N>
constexpr std::string_view key_of(const std::array<Labelled<E>, N>& table, E value) {
    return table[static_cast<std::size_t>(value)].key;
}

template <class E, std::size_t N>
constexpr std::string_view label_of(const std::array<Labelled<E>, N>& table, E value) {
    return table[static_cast<std::size_t>(value)].label;
}

// The value of a key, absent for a text that names none.
template <class E, std::size_t N>
constexpr std::optional<E> named(const std::array<Labelled<E>, N>& table, std::string_view key) {
    for (const Labelled<E>& entry : table)
        if (entry.key == key) return entry.value;
    return std::nullopt;
}

}  // namespace kestrune
