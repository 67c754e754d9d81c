// Starting the client when the user logs in ("开机自动启动"): the system's own list of what runs at
// login names this executable with --background. Declared once; the Windows family writes the
// per-user Run value (windows/login_item.cpp), the macOS family a launch agent of the user
// (macos/login_item_posix.cpp).
#pragma once

namespace kestrune::platform {

// True when the system starts this very executable with --background at login. An entry of the
// client's name that names anything else, or that cannot be read, counts as none.
bool login_item_registered();
// Registers this executable, replacing an entry of the client's name, or removes the entry.
// IoError when it cannot be written (a read-only folder, a policy): nothing has changed then.
void set_login_item(bool on);
// The uninstall clean-up's part: the entry of the client's name goes, whatever it names;
// none there is no failure. IoError.
void remove_login_item();

}  // namespace kestrune::platform
