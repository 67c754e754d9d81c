// The Windows system-proxy lease: the per-user Internet Settings under a DPAPI-protected
// restore journal.
#pragma once

#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "platform/lease.hpp"
#include "platform/windows/windows_family.hpp"

namespace kestrune::platform::windows {

inline constexpr const char* INTERNET_SETTINGS = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* POLICY_SETTINGS =
    "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// INTERNET_OPTION_PROXY_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH of wininet.h.
inline constexpr std::uint32_t OPTION_PROXY_SETTINGS_CHANGED = 95;
inline constexpr std::uint32_t OPTION_REFRESH = 37;

// ProxyServer and ProxyEnable as found: absent when the value does not exist, otherwise its data
// (text for the string types, a number for DWORD and QWORD, an array of bytes for the rest).
struct SettingsSnapshot {
    std::optional<Json> server;
    std::optional<Json> enabled;
};

class WindowsSettings {
public:
    explicit WindowsSettings(Win32Ops& ops = win32_operations(), std::string key_path = INTERNET_SETTINGS);

    // Runtime error proxy_policy or proxy_pac when the lease must not change the settings.
    void check_supported();
    SettingsSnapshot read();
    // `field` "server" sets ProxyServer (REG_SZ), anything else ProxyEnable (REG_DWORD); an absent
    // value deletes it. ValueError for data that does not fit the type.
    void write(const std::string& field, const std::optional<Json>& value);
    // Tells WinINet that the settings changed; IoError carrying the system's error.
    void notify();

    std::string key_path;

private:
    Win32Ops* ops_;
};

class ProxyLease final : public Lease {
public:
    ProxyLease(WindowsSettings settings, ProtectedFile journal);
    void apply(const std::string& endpoint) override;
    bool is_current(const std::string& endpoint) override;
    void restore() override;
    // Sets ProxyEnable 0 when the proxy is on and ProxyServer is exactly "127.0.0.1:{port}" for
    // a port `ours` claims; the server stays as it is.
    bool release_loopback(const std::function<bool(int port)>& ours) override;

    WindowsSettings settings;
    ProtectedFile journal;
};

}  // namespace kestrune::platform::windows
