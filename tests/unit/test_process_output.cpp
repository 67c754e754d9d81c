// Reading a child's output a few lines at a time: the pause between reads loses nothing,
// keeps the order, and still sees the end of the stream. Children a process owns end with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/children.hpp"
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

TEST(OwnedChildren, TheScopesEndKillsAndReapsWhatRunsAndRefusesLaterStarts) {
    platform::ProcessOptions sleeper;
    // Leading a group of its own, as the statistics query does.
    sleeper.argv = {"/bin/sleep", "60"};
    sleeper.new_session = true;
    std::shared_ptr<platform::Process> held, done;
    {
        platform::ChildrenScope scope;
        held = platform::start_owned(sleeper);  // its owner still holds it, as a blocked worker would
        done = platform::start_owned({.argv = {"/bin/true"}});
        EXPECT_EQ(done->wait(), 0);
        scope.end();
        EXPECT_EQ(held->poll(), -9) << "the running child was not killed and reaped";
        EXPECT_THROW(platform::start_owned(sleeper), IoError) << "a worker could start a child left behind";
    }
    platform::ChildrenScope next;  // the next window of this process
    auto again = platform::start_owned({.argv = {"/bin/true"}});
    EXPECT_EQ(again->wait(), 0);
}
