// The client as the lane's tray test runs it: the same launch as Kestrune.exe, with the same
// resources, whose calls to the notification area are traced. Before the launch it takes over
// its own imports of Shell_NotifyIconW, LoadImageW and TrackPopupMenu (so the client's code is
// the product's, untouched) and notes, one line each, into the file that KESTRUNE_TRAY_TRACE
// names:
//   notify <message> [icon=<resource>] [tip=<text>] [info=<title>|<text>]
//   load <resource> <width>x<height>
//   menu <entry>|<entry>...      each "text" with ":grayed" or ":default", "-" a separator
// Every call goes on to the real one, but for the tray's menu: when KESTRUNE_TRAY_CHOOSE names a
// file, the menu is not shown and the entry whose text the file holds is chosen (the file is
// removed); when KESTRUNE_TRAY_SHOT names a picture instead, the real menu is shown, saved as a
// 24-bit BMP with the screen around it, and closed with Escape. Test program only.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/launcher.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32_text.hpp"
#include "support_screen.hpp"

namespace {

using kestrune::platform::windows::to_utf8;

std::mutex trace_mutex;
std::map<HICON, std::string> icon_names;  // under trace_mutex

std::wstring env(const wchar_t* name) {
    wchar_t value[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(value, n) : std::wstring();
}

void trace(const std::string& line) {
    static const std::wstring path = env(L"KESTRUNE_TRAY_TRACE");
    if (path.empty()) return;
    std::lock_guard lock(trace_mutex);
    if (FILE* out = _wfopen(path.c_str(), L"ab")) {
        std::fputs((line + "\n").c_str(), out);
        std::fclose(out);
    }
}

// The slot of this executable's import table through which it calls `function` of `dll`.
void** import_slot(const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

template <class F>
F take_over(const char* dll, const char* function, F replacement) {
    void** slot = import_slot(dll, function);
    if (!slot) {
        trace(std::string("error no import of ") + function);
        std::exit(3);
    }
    DWORD old = 0;
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    F original = reinterpret_cast<F>(*slot);
    *slot = reinterpret_cast<void*>(replacement);
    VirtualProtect(slot, sizeof(void*), old, &old);
    return original;
}

decltype(&Shell_NotifyIconW) real_notify;
decltype(&LoadImageW) real_load_image;
decltype(&TrackPopupMenu) real_track_menu;

const char* message_name(DWORD message) {
    switch (message) {
        case NIM_ADD:
            return "NIM_ADD";
        case NIM_MODIFY:
            return "NIM_MODIFY";
        case NIM_DELETE:
            return "NIM_DELETE";
        case NIM_SETVERSION:
            return "NIM_SETVERSION";
    }
    return "NIM_OTHER";
}

BOOL WINAPI traced_notify(DWORD message, PNOTIFYICONDATAW data) {
    std::string line = std::string("notify ") + message_name(message);
    const bool describes = message == NIM_ADD || message == NIM_MODIFY;
    if (describes && (data->uFlags & NIF_ICON)) {
        std::lock_guard lock(trace_mutex);
        const auto name = icon_names.find(data->hIcon);
        line += " icon=" + (name == icon_names.end() ? std::string("?") : name->second);
    }
    if (describes && (data->uFlags & NIF_TIP)) line += " tip=" + to_utf8(data->szTip);
    if (describes && (data->uFlags & NIF_INFO))
        line += " info=" + to_utf8(data->szInfoTitle) + "|" + to_utf8(data->szInfo);
    const BOOL done = real_notify(message, data);
    trace(line + (done ? "" : " (refused)"));
    return done;
}

HANDLE WINAPI traced_load_image(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags) {
    HANDLE image = real_load_image(instance, name, type, width, height, flags);
    if (type == IMAGE_ICON && !IS_INTRESOURCE(name)) {
        const std::string resource = to_utf8(name);
        {
            std::lock_guard lock(trace_mutex);
            icon_names[static_cast<HICON>(image)] = resource;
        }
        trace("load " + resource + " " + std::to_string(width) + "x" + std::to_string(height));
    }
    return image;
}

bool is_tray_window(HWND window) {
    wchar_t name[64] = L"";
    GetClassNameW(window, name, 64);
    return std::wstring(name) == L"KestruneTrayWindow";
}

std::string read_file(const std::wstring& path) {
    std::string text;
    if (FILE* in = _wfopen(path.c_str(), L"rb")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

// Waits for the shown menu, saves its picture, then closes it as Escape would.
void picture_then_close(std::wstring path) {
    HWND menu = nullptr;
    for (int i = 0; i < 100 && !(menu = FindWindowW(L"#32768", nullptr)); ++i) Sleep(50);
    if (!menu) return trace("error no menu window");
    Sleep(500);  // drawn by now
    RECT area{};
    GetWindowRect(menu, &area);
    kestrune::testing::save_screen(path, &area, 48);
    trace("picture " + std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top));
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(menu, WM_KEYUP, VK_ESCAPE, 0);
}

BOOL WINAPI traced_track_menu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT* rect) {
    if (!is_tray_window(owner)) return real_track_menu(menu, flags, x, y, reserved, owner, rect);
    std::string line = "menu ";
    const int count = GetMenuItemCount(menu);
    const UINT default_id = GetMenuDefaultItem(menu, FALSE, 0);
    for (int i = 0; i < count; ++i) {
        if (i) line += "|";
        const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        if (state & MF_SEPARATOR) {
            line += "-";
            continue;
        }
        wchar_t text[128] = L"";
        GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        line += to_utf8(text);
        if (state & MF_GRAYED) line += ":grayed";
        if (GetMenuItemID(menu, i) == default_id) line += ":default";
    }
    trace(line);

    const std::wstring choice_file = env(L"KESTRUNE_TRAY_CHOOSE");
    if (!choice_file.empty() && GetFileAttributesW(choice_file.c_str()) != INVALID_FILE_ATTRIBUTES) {
        const std::string wanted = read_file(choice_file);
        DeleteFileW(choice_file.c_str());
        for (int i = 0; i < count; ++i) {
            wchar_t text[128] = L"";
            GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
            const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            if (to_utf8(text) == wanted && !(state & (MF_GRAYED | MF_DISABLED))) {
                trace("chose " + wanted);
                return static_cast<BOOL>(GetMenuItemID(menu, i));
            }
        }
        trace("chose nothing: no entry " + wanted);
        return 0;
    }
    if (const std::wstring shot = env(L"KESTRUNE_TRAY_SHOT"); !shot.empty())
        std::thread(picture_then_close, shot).detach();
    return real_track_menu(menu, flags, x, y, reserved, owner, rect);
}

}  // namespace

int main(int argc, char** argv) {
    real_notify = take_over("shell32.dll", "Shell_NotifyIconW", &traced_notify);
    real_load_image = take_over("user32.dll", "LoadImageW", &traced_load_image);
    real_track_menu = take_over("user32.dll", "TrackPopupMenu", &traced_track_menu);
    return kestrune::launch(kestrune::platform::arguments(argc, argv), kestrune::run_gui);
}
