// The show channel on Windows: an auto-reset event in the session's namespace, named after the
// user's SID, owned by that SID and open to it alone. The window process creates it; a second
// start opens it, checks its owner and sets it. The quit channel is a second event of the same
// kind, which the installer and the uninstaller set. Windows build only.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/show_request.hpp"

namespace kestrune::platform {

namespace {

struct User {
    std::vector<BYTE> token_user;  // TOKEN_USER and the SID it points into
    std::wstring sid_text;
    PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid; }
};

User current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        throw IoError("OpenProcessToken failed: " + std::to_string(GetLastError()));
    User user;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.token_user.resize(size);
    const BOOL got = size != 0 && GetTokenInformation(token, TokenUser, user.token_user.data(), size, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!got) throw IoError("GetTokenInformation failed: " + std::to_string(error));
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user.sid(), &text))
        throw IoError("ConvertSidToStringSidW failed: " + std::to_string(GetLastError()));
    user.sid_text = text;
    LocalFree(text);
    return user;
}

std::wstring event_name(const User& user) { return L"Local\\Kestrune.Show." + user.sid_text; }
// The installer's script builds the same name (packaging/windows/installer.nsi).
std::wstring quit_event_name(const User& user) { return L"Local\\Kestrune.Quit." + user.sid_text; }

// A name in the session's namespace can be taken first by anyone in the session: only an object
// that this user owns is ours.
bool owned_by(HANDLE object, const User& user) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &descriptor);
    const bool ours = status == ERROR_SUCCESS && owner && EqualSid(owner, user.sid());
    if (descriptor) LocalFree(descriptor);
    return ours;
}

// An event that this user owns and alone may use; IoError when it cannot be made or when the
// name is another account's.
HANDLE private_event(const User& user, const std::wstring& name) {
    // Owner and sole grantee the user itself (an elevated token would otherwise make the
    // Administrators group the owner); the DACL is protected from inheritance.
    const std::wstring sddl = L"O:" + user.sid_text + L"D:P(A;;GA;;;" + user.sid_text + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        throw IoError("cannot describe the request event's access: " + std::to_string(GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    HANDLE event = CreateEventW(&attributes, FALSE, FALSE, name.c_str());
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!event) throw IoError("CreateEventW failed: " + std::to_string(error));
    if (error == ERROR_ALREADY_EXISTS && !owned_by(event, user)) {
        CloseHandle(event);
        throw IoError("the request event belongs to another account");
    }
    return event;
}

}  // namespace

struct ShowRequests::State {
    HANDLE show = nullptr;
    HANDLE quit = nullptr;
    ~State() {
        if (show) CloseHandle(show);
        if (quit) CloseHandle(quit);
    }
};

ShowRequests::ShowRequests(const std::string&) : state_(std::make_unique<State>()) {
    const User user = current_user();
    state_->show = private_event(user, event_name(user));
    state_->quit = private_event(user, quit_event_name(user));
}

ShowRequests::~ShowRequests() = default;

bool ShowRequests::take() { return WaitForSingleObject(state_->show, 0) == WAIT_OBJECT_0; }

bool ShowRequests::take_quit() { return WaitForSingleObject(state_->quit, 0) == WAIT_OBJECT_0; }

bool request_show(const std::string&, int timeout_ms) {
    using namespace std::chrono;
    User user;
    try {
        user = current_user();
    } catch (const IoError&) {
        return false;
    }
    const std::wstring name = event_name(user);
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    for (;;) {
        // Exists only while a window process holds it: a requester never creates it.
        if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str())) {
            const bool ours = owned_by(event, user);
            if (ours) {
                // This start is the foreground process (the user just launched it): it lets the
                // window it wakes come to the front.
                AllowSetForegroundWindow(ASFW_ANY);
                SetEvent(event);
            }
            CloseHandle(event);
            if (ours) return true;
        }
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
}

}  // namespace kestrune::platform
