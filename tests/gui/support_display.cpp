// Every GUI test binary needs an X display: the one in DISPLAY, or an Xvfb of its own.
#include "support_display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrune::gui_test {

PrivateDisplay::PrivateDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    platform::ProcessOptions launch;
    // 96 dpi, where the window's sizes are the designed ones; tests of other scalings set theirs.
    // Large enough for the windows at 2.0 scaling, as a display that runs at 2.0 is.
    // The server ends with the test binary even when that aborts and no teardown runs.
    launch.argv = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "/usr/bin/Xvfb", "-displayfd", "1",       "-screen", "0",
                   "2560x1600x24",     "-dpi",        "96",   "-nolisten",     "tcp",        "-noreset"};
    launch.stdout_pipe = true;
    server_ = platform::Process::start(launch);
    std::string number;
    if (!server_->read_line(number)) throw std::runtime_error("Xvfb did not report its display");
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

PrivateDisplay::~PrivateDisplay() {
    if (!server_) return;
    server_->kill();
    server_->wait();
}

}  // namespace kestrune::gui_test

namespace {

class XDisplay : public testing::Environment {
public:
    void SetUp() override { ASSERT_NO_THROW(display_ = std::make_unique<kestrune::gui_test::PrivateDisplay>()); }
    void TearDown() override { display_.reset(); }

private:
    std::unique_ptr<kestrune::gui_test::PrivateDisplay> display_;
};

// Registered during static initialization, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] testing::Environment* const display_environment = testing::AddGlobalTestEnvironment(new XDisplay);

}  // namespace
