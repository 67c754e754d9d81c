// An X display for the GUI programs: the one in DISPLAY, or an Xvfb of their own.
#pragma once

#include <memory>

#include "platform/process.hpp"

namespace kestrune::gui_test {

class PrivateDisplay {
public:
    // Starts Xvfb and sets DISPLAY when none is set; throws when the server does not come up.
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    std::unique_ptr<platform::Process> server_;
};

}  // namespace kestrune::gui_test
