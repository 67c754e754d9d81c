/*
 * Hands an http or https address to the shell to open; another scheme, an empty string or invalid
 * UTF-8 returns false before the shell is called.
 */
#include "platform/browser.hpp"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace kestrune::platform {

bool open_browser(const std::string& url) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()), nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()), wide.data(), length);
    // ShellExecute reports success with a value above 32.
    auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

}  // namespace kestrune::platform
