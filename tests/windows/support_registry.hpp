// The current user's real Internet Settings key for tests: its proxy values are saved and
// cleared on entry and put back as they were on exit.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

class InternetSettings {
public:
    static constexpr const wchar_t* NAMES[] = {L"ProxyServer", L"ProxyEnable", L"AutoConfigURL"};

    InternetSettings() {
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        for (const wchar_t* name : NAMES) saved_.push_back(raw(name));
        clear();
    }
    ~InternetSettings() {
        clear();
        for (std::size_t i = 0; i < saved_.size(); ++i)
            if (saved_[i])
                RegSetValueExW(key_, NAMES[i], 0, saved_[i]->first, saved_[i]->second.data(),
                               static_cast<DWORD>(saved_[i]->second.size()));
        RegCloseKey(key_);
    }
    InternetSettings(const InternetSettings&) = delete;
    InternetSettings& operator=(const InternetSettings&) = delete;

    bool opened() const { return key_ != nullptr; }
    void clear() {
        for (const wchar_t* name : NAMES) RegDeleteValueW(key_, name);
    }
    void set_text(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
        RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void set_number(const wchar_t* name, DWORD n) {
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    }
    std::optional<std::wstring> text(const wchar_t* name) {
        auto v = raw(name);
        if (!v || (v->first != REG_SZ && v->first != REG_EXPAND_SZ)) return std::nullopt;
        return std::wstring(reinterpret_cast<const wchar_t*>(v->second.data()));
    }
    std::optional<DWORD> number(const wchar_t* name) {
        auto v = raw(name);
        if (!v || v->first != REG_DWORD) return std::nullopt;
        return *reinterpret_cast<const DWORD*>(v->second.data());
    }

private:
    std::optional<std::pair<DWORD, std::vector<BYTE>>> raw(const wchar_t* name) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        std::vector<BYTE> data(size + sizeof(wchar_t));  // room for a terminator the data may lack
        RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
        return std::make_pair(type, data);
    }

    HKEY key_ = nullptr;
    std::vector<std::optional<std::pair<DWORD, std::vector<BYTE>>>> saved_;
};

// Wine takes a program's own wininet.dll (the stand-in beside it) only when told so for that
// program: the WINEDLLOVERRIDES variable of a child started from a Windows process is not read.
inline bool prefer_native_wininet(const std::wstring& program) {
    const std::wstring path = L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const wchar_t order[] = L"native,builtin";
    const bool done =
        RegSetValueExW(key, L"wininet", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order) == ERROR_SUCCESS;
    RegCloseKey(key);
    return done;
}

inline void forget_program_defaults(const std::wstring& program) {
    RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Wine\\AppDefaults\\" + program).c_str());
}

}  // namespace kestrune::testing
