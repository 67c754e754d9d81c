// UTF-8 text of the client to and from the UTF-16 of the Win32 wide calls. Windows build only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kestrune::platform::windows {

// Two passes: the first call, given no buffer, returns the length, and the second fills a string
// of exactly that size. The explicit source length means no terminator is counted or needed.
// U+1F600, four UTF-8 bytes, gives n = 2.
inline std::wstring to_wide(std::string_view text) {
    // Win32 treats a source length of 0 as an error, so empty text never reaches it.
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Mirrors to_wide, with n counting bytes.
inline std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::wstring widen(std::string_view text) { return to_wide(text); }
inline std::string narrow(std::wstring_view text) { return to_utf8(text); }

}  // namespace kestrune::platform::windows
