// The notification-area icon: a hidden window on the icon's own thread owns the shell icon and
// its menu. Windows build only.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/tray.hpp"
#include "platform/windows/win32_text.hpp"

namespace kestrune::platform {

namespace {

constexpr UINT WM_TRAY = WM_APP + 1;
constexpr UINT ICON_ID = 1;
constexpr UINT FIRST_COMMAND = 1000;
constexpr const wchar_t* WINDOW_CLASS = L"KestruneTrayWindow";

// A colour icon from straight RGBA; Windows icons take straight (not premultiplied) BGRA.
HICON make_icon(const TrayImage& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    header.bV5Height = -image.height;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour =
        CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour) return nullptr;
    auto* out = static_cast<unsigned char*>(bits);
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    for (std::size_t i = 0; i < count && i * 4 + 3 < image.rgba.size(); ++i) {
        out[i * 4 + 0] = image.rgba[i * 4 + 2];
        out[i * 4 + 1] = image.rgba[i * 4 + 1];
        out[i * 4 + 2] = image.rgba[i * 4 + 0];
        out[i * 4 + 3] = image.rgba[i * 4 + 3];
    }
    HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

class Win32Tray : public TrayIcon {
public:
    Win32Tray(const std::string& name, const TrayImage& image, const std::string& tooltip, std::vector<TrayEntry> menu)
        : name_(windows::widen(name)),
          tooltip_(windows::widen(tooltip)),
          menu_(std::move(menu)),
          icon_(make_icon(image)) {}

    ~Win32Tray() override {
        if (icon_) DestroyIcon(icon_);
    }

    bool usable() const { return icon_ != nullptr; }

    void run(const std::function<void()>& setup) override { loop(setup); }

    bool show() override { return show_icon(); }

    void stop() override {
        stopping_.store(true);
        // The icon is removed here rather than by the loop: the caller releases its locks and
        // may end the process right after, before the icon's thread would get to it.
        remove_icon();
        if (HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    }

private:
    void loop(const std::function<void()>& setup) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof(cls);
        cls.lpfnWndProc = &Win32Tray::procedure;
        cls.hInstance = instance;
        cls.lpszClassName = WINDOW_CLASS;
        RegisterClassExW(&cls);  // fails harmlessly when a previous icon registered it
        // A top-level (hidden) window rather than a message-only one: only top-level windows
        // hear "TaskbarCreated" when Explorer restarts.
        HWND window = CreateWindowExW(0, WINDOW_CLASS, name_.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                      instance, this);
        if (!window) return;
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        window_.store(window);
        if (stopping_.load()) {
            DestroyWindow(window);
            return;
        }
        setup();
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        window_.store(nullptr);
    }

    bool show_icon() {
        std::lock_guard lock(icon_mutex_);
        if (stopping_.load()) return false;
        NOTIFYICONDATAW data = icon_data();
        data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
        shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        if (shown_) {
            // From this version on the shell reports a selection, by one click or from the
            // keyboard, as NIN_SELECT and NIN_KEYSELECT, and the menu request as WM_CONTEXTMENU.
            data.uVersion = NOTIFYICON_VERSION;
            Shell_NotifyIconW(NIM_SETVERSION, &data);
        }
        return shown_;
    }

    void remove_icon() {
        std::lock_guard lock(icon_mutex_);
        if (!shown_) return;
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_DELETE, &data);
        shown_ = false;
    }

    NOTIFYICONDATAW icon_data() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_.load();
        data.uID = ICON_ID;
        data.uCallbackMessage = WM_TRAY;
        data.hIcon = icon_;
        std::wcsncpy(data.szTip, tooltip_.c_str(), sizeof(data.szTip) / sizeof(data.szTip[0]) - 1);
        return data;
    }

    void run_entry(std::size_t index) {
        if (index < menu_.size() && menu_[index].action) menu_[index].action();
    }

    void run_default() {
        for (std::size_t i = 0; i < menu_.size(); ++i)
            if (menu_[i].is_default) return run_entry(i);
    }

    void show_menu(HWND window) {
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < menu_.size(); ++i) {
            const std::wstring text = windows::widen(menu_[i].text);
            AppendMenuW(menu, MF_STRING, FIRST_COMMAND + i, text.c_str());
            if (menu_[i].is_default) SetMenuDefaultItem(menu, FIRST_COMMAND + static_cast<UINT>(i), FALSE);
        }
        POINT at;
        GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window);
        const UINT chosen = static_cast<UINT>(
            TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
        PostMessageW(window, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (chosen >= FIRST_COMMAND) run_entry(chosen - FIRST_COMMAND);
    }

    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_TRAY) {
            // Activating the icon (one left click, the keyboard's select, a double click)
            // runs the default entry; a double click also selects, and showing twice is
            // harmless.
            switch (LOWORD(lparam)) {
                case NIN_SELECT:
                case NIN_KEYSELECT:
                case WM_LBUTTONDBLCLK:
                    run_default();
                    break;
                case WM_CONTEXTMENU:
                    show_menu(window);
                    break;
            }
            return 0;
        }
        if (taskbar_created_ != 0 && message == taskbar_created_) {
            show_icon();  // Explorer restarted and forgot the icon
            return 0;
        }
        switch (message) {
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                remove_icon();
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(window, message, wparam, lparam);
    }

    std::wstring name_;
    std::wstring tooltip_;
    std::vector<TrayEntry> menu_;
    HICON icon_ = nullptr;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> stopping_{false};
    UINT taskbar_created_ = 0;
    std::mutex icon_mutex_;  // show and remove come from two threads
    bool shown_ = false;
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(const std::string& name, const TrayImage& image, const std::string& tooltip,
                                           std::vector<TrayEntry> menu) {
    auto tray = std::make_unique<Win32Tray>(name, image, tooltip, std::move(menu));
    if (!tray->usable()) return nullptr;
    return tray;
}

}  // namespace kestrune::platform
