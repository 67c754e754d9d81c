// The windows of another process and pictures of the screen, for the Windows window tests and
// the traced client. Header-only.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::testing {

// The first top-level window of process `pid` of the class `class_name`, or without a class the
// client's main window, by its title "Kestrune · …"; null when there is none.
inline HWND process_window(DWORD pid, const wchar_t* class_name = nullptr) {
    struct Search {
        DWORD pid;
        const wchar_t* class_name;
        HWND window = nullptr;
    } search{pid, class_name};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s.pid) return TRUE;
            wchar_t text[256] = L"";
            if (s.class_name) {
                GetClassNameW(window, text, 256);
                if (std::wstring(text) != s.class_name) return TRUE;
            } else {
                GetWindowTextW(window, text, 256);
                if (std::wstring(text).rfind(L"Kestrune \u00B7 ", 0) != 0) return TRUE;
            }
            s.window = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.window;
}

// The screen, or the part of it in `area` widened by `margin` on every side, as a 24-bit BMP.
inline void save_screen(const std::wstring& path, const RECT* area = nullptr, int margin = 0) {
    const int screen_width = GetSystemMetrics(SM_CXSCREEN), screen_height = GetSystemMetrics(SM_CYSCREEN);
    RECT part{0, 0, screen_width, screen_height};
    if (area)
        part = {std::max(0L, area->left - margin), std::max(0L, area->top - margin),
                std::min<LONG>(screen_width, area->right + margin),
                std::min<LONG>(screen_height, area->bottom + margin)};
    const int width = part.right - part.left, height = part.bottom - part.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, part.left, part.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    std::vector<char> pixels(static_cast<std::size_t>(row) * height);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    if (FILE* out = _wfopen(path.c_str(), L"wb")) {
        std::fwrite(&file, sizeof(file), 1, out);
        std::fwrite(&info, sizeof(info), 1, out);
        std::fwrite(pixels.data(), 1, pixels.size(), out);
        std::fclose(out);
    }
}

}  // namespace kestrune::testing
