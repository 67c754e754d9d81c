// Every GUI test binary needs an X display: the one in DISPLAY, or an Xvfb of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process.hpp"

namespace {

class XDisplay : public testing::Environment {
public:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) return;
        kestrune::platform::ProcessOptions launch;
        launch.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
        launch.stdout_pipe = true;
        server_ = kestrune::platform::Process::start(launch);
        std::string number;
        ASSERT_TRUE(server_->read_line(number)) << "Xvfb did not report its display";
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (!server_) return;
        server_->kill();
        server_->wait();
    }

private:
    std::unique_ptr<kestrune::platform::Process> server_;
};

[[maybe_unused]] testing::Environment* const display_environment = testing::AddGlobalTestEnvironment(new XDisplay);

}  // namespace
