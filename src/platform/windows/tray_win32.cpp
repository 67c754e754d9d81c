// The notification-area icon: a hidden window on the icon's own thread owns the shell icon and
// its menu, and is the only thread that talks to the shell but for the last removal. Windows
// build only.
#include <windows.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/tray.hpp"
#include "platform/windows/win32_text.hpp"

namespace kestrune::platform {

namespace {

constexpr UINT WM_TRAY = WM_APP + 1;
constexpr UINT WM_TRAY_CHANGED = WM_APP + 2;  // a new look or a balloon waits for the shell
constexpr UINT ICON_ID = 1;
// Menu entry i gets the command id 1000 + i. The ids must not be 0, because TrackPopupMenu returns
// 0 when nothing is chosen.
constexpr UINT FIRST_COMMAND = 1000;
constexpr const wchar_t* WINDOW_CLASS = L"KestruneTrayWindow";

// The executable's icon groups, one per state: the mark itself is the group the toolkit and
// Explorer use (src/app/resources).
const wchar_t* icon_name(TrayState state) {
    switch (state) {
        case TrayState::connected:
            return L"TK";
        case TrayState::connecting:
            return L"TRAY_CONNECTING";
        case TrayState::disconnected:
            break;
    }
    return L"TRAY_DISCONNECTED";
}

// At most what the shell keeps, never half of a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::string& text) {
    const std::wstring wide = windows::widen(text);
    std::size_t length = wide.size() < N ? wide.size() : N - 1;
    if (length < wide.size() && length > 0 && wide[length - 1] >= 0xd800 && wide[length - 1] <= 0xdbff) --length;
    for (std::size_t i = 0; i < length; ++i) field[i] = wide[i];
    field[length] = L'\0';
}

class Win32Tray : public TrayIcon {
public:
    Win32Tray(const std::string& name, const TrayLook& look, TrayChoice choice)
        : name_(windows::widen(name)), choice_(std::move(choice)), look_(look) {
        load_icons();
    }

    ~Win32Tray() override {
        for (HICON icon : icons_)
            if (icon) DestroyIcon(icon);
    }

    bool usable() {
        std::lock_guard lock(icon_mutex_);
        for (HICON icon : icons_)
            if (!icon) return false;
        return true;
    }

    void run(const std::function<void()>& setup) override { loop(setup); }

    bool show() override { return show_icon(); }

    void update(const TrayLook& look) override {
        {
            std::lock_guard lock(look_mutex_);
            look_ = look;
        }
        wake();
    }

    void balloon(const std::string& title, const std::string& text, std::function<void()> shown) override {
        {
            std::lock_guard lock(look_mutex_);
            balloon_ = Balloon{title, text, std::move(shown)};
        }
        wake();
    }

    void stop() override {
        // Set before the icon is removed, so that a show_icon call arriving later refuses to add
        // it again.
        stopping_.store(true);
        // The icon is removed here rather than by the loop: the caller releases its locks and
        // may end the process right after, before the icon's thread would get to it.
        remove_icon();
        // Only the thread that created a window can destroy it, so the loop's thread is asked to
        // by message.
        if (HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    }

private:
    struct Balloon {
        std::string title, text;
        std::function<void()> shown;
    };

    // The icons at the small-icon size of the display's scaling, which the notification area
    // shows: picked from the executable's own frames, not reduced from a larger picture.
    void load_icons() {
        const int width = GetSystemMetrics(SM_CXSMICON), height = GetSystemMetrics(SM_CYSMICON);
        HINSTANCE instance = GetModuleHandleW(nullptr);
        std::lock_guard lock(icon_mutex_);
        for (TrayState state : {TrayState::connected, TrayState::connecting, TrayState::disconnected}) {
            HICON& icon = icons_[static_cast<std::size_t>(state)];
            HICON loaded = static_cast<HICON>(LoadImageW(instance, icon_name(state), IMAGE_ICON, width, height, 0));
            if (!loaded) continue;  // keeps the one it had, if any
            if (icon) DestroyIcon(icon);
            icon = loaded;
        }
    }

    void wake() {
        if (HWND window = window_.load()) PostMessageW(window, WM_TRAY_CHANGED, 0, 0);
    }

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
        // The handle is published before stopping_ is read, while stop sets stopping_ before
        // reading the handle. Whatever the timing, either this check sees the request or stop sees
        // the window and posts WM_CLOSE.
        window_.store(window);
        if (stopping_.load()) {
            DestroyWindow(window);
            return;
        }
        // Runs on this thread once the window exists, so it may call show, which needs the window
        // handle.
        setup();
        MSG message;
        // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // A later stop then finds no window to post to.
        window_.store(nullptr);
    }

    TrayLook look() {
        std::lock_guard lock(look_mutex_);
        return look_;
    }

    NOTIFYICONDATAW icon_data(const TrayLook& look) const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_.load();
        data.uID = ICON_ID;
        data.uCallbackMessage = WM_TRAY;
        data.hIcon = icons_[static_cast<std::size_t>(look.state)];
        copy_text(data.szTip, look.tooltip);
        return data;
    }

    bool show_icon() {
        const TrayLook current = look();
        bool shown = false;
        {
            std::lock_guard lock(icon_mutex_);
            if (stopping_.load()) return false;
            NOTIFYICONDATAW data = icon_data(current);
            data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
            shown = shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
            if (shown_) {
                // From this version on the shell reports a selection, by one click or from the
                // keyboard, as NIN_SELECT and NIN_KEYSELECT, and the menu request as
                // WM_CONTEXTMENU.
                data.uVersion = NOTIFYICON_VERSION;
                Shell_NotifyIconW(NIM_SETVERSION, &data);
                given_ = current;
            }
        }
        // A balloon asked for before the icon was there.
        if (shown) apply_changes();
        return shown;
    }

    // Hands the shell what changed since it was last told, then a waiting balloon.
    void apply_changes() {
        const TrayLook current = look();
        std::optional<Balloon> balloon;
        bool balloon_taken = false;
        {
            std::lock_guard lock(icon_mutex_);
            if (!shown_ || stopping_.load()) return;
            if (!given_ || given_->state != current.state || given_->tooltip != current.tooltip) {
                NOTIFYICONDATAW data = icon_data(current);
                data.uFlags = NIF_ICON | NIF_TIP;
                if (Shell_NotifyIconW(NIM_MODIFY, &data)) given_ = current;
            }
            {
                std::lock_guard look_lock(look_mutex_);
                balloon = std::exchange(balloon_, std::nullopt);
            }
            if (balloon) {
                NOTIFYICONDATAW data = icon_data(current);
                data.uFlags = NIF_INFO;
                copy_text(data.szInfoTitle, balloon->title);
                copy_text(data.szInfo, balloon->text);
                data.dwInfoFlags = NIIF_INFO;
                data.uTimeout = 10000;
                balloon_taken = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
            }
        }
        if (balloon_taken && balloon->shown) balloon->shown();
    }

    void remove_icon() {
        std::lock_guard lock(icon_mutex_);
        if (!shown_) return;
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_.load();
        data.uID = ICON_ID;
        Shell_NotifyIconW(NIM_DELETE, &data);
        shown_ = false;
    }

    void choose(const TrayLook& shown, std::size_t index) {
        if (index < shown.menu.size() && shown.menu[index].enabled && choice_) choice_(index, shown.menu[index].text);
    }

    void run_default() {
        const TrayLook current = look();
        for (std::size_t i = 0; i < current.menu.size(); ++i)
            if (current.menu[i].is_default) return choose(current, i);
    }

    void show_menu(HWND window) {
        // What the menu shows is what a choice refers to, whatever changes while it is open.
        const TrayLook current = look();
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < current.menu.size(); ++i) {
            const TrayEntry& entry = current.menu[i];
            const UINT id = FIRST_COMMAND + static_cast<UINT>(i);
            if (entry.text.empty()) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            const std::wstring text = windows::widen(entry.text);
            AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), id, text.c_str());
            if (entry.is_default) SetMenuDefaultItem(menu, id, FALSE);
        }
        POINT at;
        GetCursorPos(&at);
        // Without the foreground the menu would not close when the user clicks elsewhere.
        SetForegroundWindow(window);
        const UINT chosen = static_cast<UINT>(
            TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
        PostMessageW(window, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (chosen >= FIRST_COMMAND) choose(current, chosen - FIRST_COMMAND);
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
        if (message == WM_TRAY_CHANGED) {
            apply_changes();
            return 0;
        }
        if (taskbar_created_ != 0 && message == taskbar_created_) {
            // Explorer restarted and forgot the icon; the display's scaling may have changed
            // with it.
            load_icons();
            {
                std::lock_guard lock(icon_mutex_);
                shown_ = false;
                given_.reset();
            }
            show_icon();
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
        // WM_NCCREATE carries the pointer given to CreateWindowExW; storing it in the window lets
        // later messages find their object. Messages that arrive earlier find null and get default
        // handling.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self) return DefWindowProcW(window, message, wparam, lparam);
        return self->handle(window, message, wparam, lparam);
    }

    std::wstring name_;
    TrayChoice choice_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> stopping_{false};
    UINT taskbar_created_ = 0;
    // What the icon is to show, and a balloon waiting for the shell; set from any thread.
    std::mutex look_mutex_;
    TrayLook look_;
    std::optional<Balloon> balloon_;
    // The shell's side: show, change and remove come from two threads. Taken before look_mutex_.
    std::mutex icon_mutex_;
    std::array<HICON, 3> icons_{};
    bool shown_ = false;
    std::optional<TrayLook> given_;  // what the shell was last told
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(const std::string& name, const TrayLook& look, TrayChoice choice) {
    auto tray = std::make_unique<Win32Tray>(name, look, std::move(choice));
    if (!tray->usable()) return nullptr;
    return tray;
}

}  // namespace kestrune::platform
