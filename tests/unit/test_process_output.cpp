// Reading a child's output a few lines at a time: the pause between reads loses nothing,
// keeps the order, and still sees the end of the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

using namespace kestrune;

TEST(ProcessOutput, GatheredReadingKeepsEveryLineInOrderAndSeesTheEnd) {
    for (auto pause : {Duration::zero(), Duration(std::chrono::milliseconds(2))}) {
        SCOPED_TRACE(pause.count());
        platform::ProcessOptions launch;
        // One write per line, with a quiet spell in the middle and a last line without a feed.
        launch.argv = {"/bin/sh", "-c",
                       "i=0; while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); done; sleep 0.05; echo late; "
                       "printf tail"};
        launch.stdout_pipe = true;
        auto child = platform::Process::start(launch);
        child->gather_output(pause);
        std::vector<std::string> lines;
        for (std::string line; child->read_line(line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 302u);
        for (int i = 0; i < 300; ++i) EXPECT_EQ(lines[i], "line" + std::to_string(i));
        EXPECT_EQ(lines[300], "late");
        EXPECT_EQ(lines[301], "tail");
        EXPECT_EQ(child->wait(), 0);
    }
}
