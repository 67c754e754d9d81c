// The login item on Windows, over the real registry.
#include "platform/login_item.hpp"

#include "platform/platform.hpp"
#include "platform/windows/login_item.hpp"

namespace kestrune::platform {

bool login_item_registered() { return windows::login_item_registered(executable_path()); }
void set_login_item(bool on) { windows::set_login_item(on, executable_path()); }
void remove_login_item() { windows::remove_login_item(); }

}  // namespace kestrune::platform
