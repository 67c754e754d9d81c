// The update hand-off as Windows sees it: the encoded command decodes with the system's own
// Base64 and UTF-16 to the script text, and the paths quoted into the script, however hostile,
// stay inside their single-quoted strings.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/updater.hpp"

namespace kestrune {
namespace {

const Release SAMPLE{"1.2.3", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 52428800};

// Values that would end or break out of a quoted string if one were pasted unquoted: both kinds
// of single quote, a subexpression, a statement separator, spaces, Chinese and a character
// outside the Basic Multilingual Plane (a surrogate pair in UTF-16).
const std::string HOSTILE_INSTALLER =
    "C:\\Users\\O'Brien $(Remove-Item C:\\x); \xe6\xb5\x8b\xe8\xaf\x95"
    "\\AppData\\Local\\Kestrune\\" +
    SAMPLE.filename();
const std::string HOSTILE_APP =
    "C:\\Program Files\\Kes\xe2\x80\x99trune'; $(calc) \xe4\xb8\xad\xe6\x96\x87 "
    "\xf0\x9f\x93\xa6\\Kestrune.exe";
const std::string PLAIN_INSTALLER = "C:\\Data\\" + SAMPLE.filename();
const std::string PLAIN_APP = "C:\\App\\Kestrune.exe";
constexpr long PID = 4242;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    EXPECT_GT(n, 0) << "not valid UTF-16";
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// What PowerShell does with -EncodedCommand: Base64 to bytes, the bytes as UTF-16LE.
std::wstring decode_command(const std::string& encoded) {
    const std::wstring wide(encoded.begin(), encoded.end());  // Base64 is ASCII
    DWORD size = 0;
    if (!CryptStringToBinaryW(wide.c_str(), static_cast<DWORD>(wide.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr)) {
        ADD_FAILURE() << "CryptStringToBinaryW refused the text (error " << GetLastError() << ")";
        return {};
    }
    std::vector<BYTE> bytes(size);
    CryptStringToBinaryW(wide.c_str(), static_cast<DWORD>(wide.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                         nullptr, nullptr);
    bytes.resize(size);
    EXPECT_EQ(bytes.size() % 2, 0u) << "an odd number of UTF-16 bytes";
    std::wstring text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
    return text;
}

// The script split as PowerShell reads single-quoted strings: any of its five quotation marks
// opens and closes one, and two marks in a row inside one stand for a mark. The skeleton is the
// script with each string replaced by '*'.
struct Split {
    std::wstring skeleton;
    std::vector<std::string> strings;
};

bool is_quote(wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); }

Split split_strings(const std::wstring& script) {
    Split out;
    for (std::size_t i = 0; i < script.size(); ++i) {
        if (!is_quote(script[i])) {
            out.skeleton += script[i];
            continue;
        }
        std::wstring value;
        bool closed = false;
        for (++i; i < script.size(); ++i) {
            if (!is_quote(script[i])) {
                value += script[i];
            } else if (i + 1 < script.size() && is_quote(script[i + 1])) {
                value += script[++i];
            } else {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed) << "a string runs to the end of the script";
        out.skeleton += L"'*'";
        out.strings.push_back(utf8(value));
    }
    return out;
}

TEST(UpdateHandOff, EncodedCommandDecodesOnWindowsToTheScript) {
    for (const bool restart : {true, false}) {
        const std::string script = update_script(HOSTILE_INSTALLER, SAMPLE, restart, PID, HOSTILE_APP);
        const std::string encoded = encode_command(script);
        // One command-line word, padded, in the standard alphabet only.
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(utf8(decode_command(encoded)), script) << "restart " << restart;
    }
}

TEST(UpdateHandOff, EveryValueStaysInsideItsQuotes) {
    const std::string folder = HOSTILE_APP.substr(0, HOSTILE_APP.rfind('\\'));
    const Split hostile =
        split_strings(decode_command(encode_command(update_script(HOSTILE_INSTALLER, SAMPLE, true, PID, HOSTILE_APP))));
    const Split plain =
        split_strings(decode_command(encode_command(update_script(PLAIN_INSTALLER, SAMPLE, true, PID, PLAIN_APP))));

    // Had any value ended its string early, the rest of it would show in the skeleton.
    EXPECT_EQ(utf8(hostile.skeleton), utf8(plain.skeleton));
    const std::string expected[] = {
        HOSTILE_INSTALLER,
        HOSTILE_APP,
        folder,
        SAMPLE.sha256,
        "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /DIR=\"" + folder + "\"",
    };
    for (const std::string& value : expected) {
        EXPECT_NE(std::find(hostile.strings.begin(), hostile.strings.end(), value), hostile.strings.end())
            << "not quoted whole: " << value;
    }
}

}  // namespace
}  // namespace kestrune
