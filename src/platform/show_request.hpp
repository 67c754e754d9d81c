// A second start of the client reaches the window process that already runs for this user and
// asks it to show its main window, instead of stopping at the instance lock that window holds.
// Only the same user can ask: on the macOS family the channel is a FIFO of mode 0600 in the
// user's data folder, owned by the user (show_request_posix.cpp); on Windows an event of the
// session, named after the user's SID, owned by that SID and open to it alone
// (show_request_win32.cpp). On Windows a second event of the same kind carries the installer's
// and uninstaller's request to quit ("Local\Kestrune.Quit.{SID}"); on the macOS family a quit
// request is a signal (quit_signals.hpp).
#pragma once

#include <memory>
#include <string>

namespace kestrune::platform {

// The window process's end of the channel, open while it holds app.lock in `folder` (the data
// folder). IoError when it cannot be made; the window then simply runs without it.
class ShowRequests {
public:
    explicit ShowRequests(const std::string& folder);
    ~ShowRequests();
    ShowRequests(const ShowRequests&) = delete;
    ShowRequests& operator=(const ShowRequests&) = delete;

    // Never waits: true when one or more requests to show arrived since the last call.
    bool take();
    // Never waits: true when a request to quit arrived since the last call.
    bool take_quit();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Asks the window process of this user (data folder `folder`) to show its window. True once a
// window process has the request; false when none was there to take it within `timeout_ms`
// (the lock is held by a recovery or an uninstall clean-up, or by a window that is closing).
bool request_show(const std::string& folder, int timeout_ms);

}  // namespace kestrune::platform
