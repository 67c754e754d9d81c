#include "platform/windows/login_item.hpp"

#include <cctype>

#include "base/errors.hpp"

namespace kestrune::platform::windows {
namespace {

[[noreturn]] void system_failure(const std::string& what, long status) {
    throw IoError(what + " failed (system error " + std::to_string(status) + ")");
}

// Windows compares paths without regard to ASCII case; a shortcut may start the client with
// another spelling of the same folder.
bool same_command(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Key {
    Win32Ops& ops;
    Handle handle = 0;
    ~Key() {
        if (handle) ops.reg_close_key(handle);
    }
};

}  // namespace

std::string login_command(const std::string& executable) { return "\"" + executable + "\" --background"; }

bool login_item_registered(const std::string& executable, Win32Ops& ops) {
    Key key{ops};
    if (ops.reg_open_key(Hive::current_user, RUN_KEY, false, key.handle) != STATUS_SUCCESS) return false;
    RegValue value;
    if (ops.reg_query_value(key.handle, RUN_VALUE, value) != STATUS_SUCCESS) return false;
    return (value.type == reg::sz || value.type == reg::expand_sz) &&
           same_command(value.text, login_command(executable));
}

void set_login_item(bool on, const std::string& executable, Win32Ops& ops) {
    if (!on) return remove_login_item(ops);
    if (executable.empty()) throw IoError("the client's own path is not known");
    Key key{ops};
    // The key may be missing in a fresh profile.
    if (long status = ops.reg_create_key(Hive::current_user, RUN_KEY, key.handle); status != STATUS_SUCCESS)
        system_failure("opening the Run key", status);
    if (long status = ops.reg_set_value(key.handle, RUN_VALUE, RegValue::sz(login_command(executable)));
        status != STATUS_SUCCESS)
        system_failure("writing the Run value", status);
}

void remove_login_item(Win32Ops& ops) {
    Key key{ops};
    long status = ops.reg_open_key(Hive::current_user, RUN_KEY, true, key.handle);
    if (status == STATUS_NOT_FOUND) return;
    if (status != STATUS_SUCCESS) system_failure("opening the Run key", status);
    status = ops.reg_delete_value(key.handle, RUN_VALUE);
    if (status != STATUS_SUCCESS && status != STATUS_NOT_FOUND) system_failure("removing the Run value", status);
}

}  // namespace kestrune::platform::windows
