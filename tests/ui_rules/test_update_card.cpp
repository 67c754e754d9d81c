// The update card's rules without the toolkit: every state of the card, reached through the
// events and buttons that lead to it, and the worker's events for each outcome of a check.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "gui/support_fake_ports.hpp"
#include "ui/update_card.hpp"

using kestrune::ClientError;
using kestrune::Release;
using kestrune::ui::StagedUpdate;
using kestrune::ui::UpdateCard;
using kestrune::ui::UpdateProgressEvent;

namespace {

// The size of 2 MiB is what the progress cases divide by, and the worker's first report must carry
// it as its total.
const Release NEWER{"1.2.4", std::string(64, 'a'), 2 * 1024 * 1024};
// Differs from NEWER in each member, so a card that mixed the two releases could not pass for
// either.
const Release OTHER{"1.3.0", std::string(64, 'b'), 1024};
// Installer path and release belong together: the card hands them out as one value, and the tests
// compare both at once.
const StagedUpdate READY{"/data/Kestrune-Setup-1.2.4-x64.exe", NEWER};
const StagedUpdate READY_OTHER{"/data/Kestrune-Setup-1.3.0-x64.exe", OTHER};
// The text for failures that a new attempt may cure. The card test passes it in and the worker
// test expects it out, so both speak of the same words.
constexpr const char* RETRY = "检查或下载更新失败，请重试。";

// What a window would read off the card, gathered so that a case can state it in one brace list.
// The members are filled by position, and the neighbouring booleans would swap without a compile
// error.
struct View {
    std::string status;
    bool check, shown, enabled;
    std::string schedule;
    bool meter;
    int percent;
};

// The order here must match the members of View.
View view(const UpdateCard& c) {
    return {c.status, c.check_enabled, c.buttons_shown, c.buttons_enabled, c.schedule_text, c.meter_shown, c.percent};
}

using Step = std::function<void(UpdateCard&)>;
// begin_check also tells whether a check may start, but a Step returns nothing, so that answer is
// dropped here. The test of pending and requested looks at it.
const Step check = [](UpdateCard& c) { c.begin_check(); };
const Step ready = [](UpdateCard& c) { c.ready(READY); };
const Step toggle = [](UpdateCard& c) { c.toggle_schedule(); };

}  // namespace

// Each case is a path of events from a new card, and just the state at its end is compared. A
// ready release outlives a failed second check, together with the choice to install at exit. It is
// dropped when a check finds nothing newer, and the choice is reset when another release takes its
// place.
TEST(UpdateCard, EveryStateFromItsEvents) {
    struct Case {
        const char* name;
        // Run in the order written. Most paths start with check, because the events that follow
        // are the answers to a running check.
        std::vector<Step> steps;
        View expected;
    };
    // Shared by several cases, and also the front part of a joined status: when a second check
    // fails, the error follows the ready text after one space.
    const std::string ready_text = "v1.2.4 已下载并校验。请选择安装时间。";
    const std::string scheduled_text = "v1.2.4 已下载并校验。已安排在退出时安装。";
    // After withdraw a check does not start: the status stays at the plain version and the check
    // button stays off. After a check that ended, by ready, current or failed, the button is on
    // again.
    const Case cases[] = {
        {"idle at start", {}, {"当前版本 1.2.3", true, false, false, "退出时安装", false, 0}},
        {"not offered",
         {[](UpdateCard& c) { c.withdraw(); }, check},
         {"当前版本 1.2.3", false, false, false, "退出时安装", false, 0}},
        {"checking", {check}, {"当前版本 1.2.3 · 正在检查更新…", false, false, false, "退出时安装", false, 0}},
        {"first progress",
         {check,
          [](UpdateCard& c) {
              // Zero bytes received already shows the meter, so the user sees the download begin
              // before the first data arrives.
              c.progress(UpdateProgressEvent{"1.2.4", 0, NEWER.size});
          }},
         {"正在下载 v1.2.4 · 0 B / 2.0 MiB", false, false, false, "退出时安装", true, 0}},
        {"part way, rounded down",
         {check,
          [](UpdateCard& c) {
              // One byte short of the end: 2097151 * 100 / 2097152 is just under 100 and is cut to
              // 99. The amounts are rounded for display and already read 2.0 MiB of 2.0 MiB, so
              // 100 is kept for the complete file.
              c.progress(UpdateProgressEvent{"1.2.4", 2 * 1024 * 1024 - 1, NEWER.size});
          }},
         {"正在下载 v1.2.4 · 2.0 MiB / 2.0 MiB", false, false, false, "退出时安装", true, 99}},
        {"all received",
         {check,
          [](UpdateCard& c) {
              // Received equal to total changes the wording from downloading to verifying. The
              // buttons stay hidden, since the installer is offered when ready comes and not when
              // the last byte does.
              c.progress(UpdateProgressEvent{"1.2.4", NEWER.size, NEWER.size});
          }},
         {"正在校验 v1.2.4 · 2.0 MiB / 2.0 MiB", false, false, false, "退出时安装", true, 100}},
        {"ready", {check, ready}, {ready_text, true, true, true, "退出时安装", false, 0}},
        {"ready, install at exit", {check, ready, toggle}, {scheduled_text, true, true, true, "取消计划", false, 0}},
        {"scheduled twice is unscheduled",
         {check, ready, toggle, toggle},
         {ready_text, true, true, true, "退出时安装", false, 0}},
        {"current",
         {check, [](UpdateCard& c) { c.current("当前版本 1.2.3 · 已是最新版"); }},
         {"当前版本 1.2.3 · 已是最新版", true, false, false, "退出时安装", false, 0}},
        {"failure with nothing pending",
         {check, [](UpdateCard& c) { c.failed(RETRY); }},
         {RETRY, true, false, false, "退出时安装", false, 0}},
        {"failing second check while ready",
         {check, ready, toggle, check, [](UpdateCard& c) { c.failed(RETRY); }},
         {scheduled_text + " " + RETRY, true, true, true, "取消计划", false, 0}},
        {"same release again keeps the choice",
         {check, ready, toggle, check, ready},
         {scheduled_text, true, true, true, "取消计划", false, 0}},
        {"another release resets the choice",
         {check, ready, toggle, check, [](UpdateCard& c) { c.ready(READY_OTHER); }},
         {"v1.3.0 已下载并校验。请选择安装时间。", true, true, true, "退出时安装", false, 0}},
        {"latest after ready drops it",
         {check, ready, check, [](UpdateCard& c) { c.current("当前版本 1.2.3 · 已是最新版"); }},
         {"当前版本 1.2.3 · 已是最新版", true, false, false, "退出时安装", false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each case, so no choice or pending release leaks from the one before.
        UpdateCard card("1.2.3");
        for (const auto& step : c.steps) step(card);
        const View v = view(card);
        EXPECT_EQ(v.status, c.expected.status);
        EXPECT_EQ(v.check, c.expected.check);
        EXPECT_EQ(v.shown, c.expected.shown);
        // In these cases the buttons are enabled exactly when they are shown. The two are still
        // compared apart, so a failure tells which of them moved.
        EXPECT_EQ(v.enabled, c.expected.enabled);
        EXPECT_EQ(v.schedule, c.expected.schedule);
        EXPECT_EQ(v.meter, c.expected.meter);
        // Falls back to 0 once the meter is hidden, so the next download does not start from an
        // old value.
        EXPECT_EQ(v.percent, c.expected.percent);
    }
}

// pending is the installer that could be run and requested is the one the user chose to run. A
// choice needs something pending, and it holds for that one installer, not for whatever comes
// later.
TEST(UpdateCard, PendingAndRequestedFollowTheChoices) {
    UpdateCard card("1.2.3");
    EXPECT_FALSE(card.request_install()) << "nothing is pending yet";
    // Refused like the install request before it: without an installer there is nothing to
    // schedule.
    EXPECT_FALSE(card.toggle_schedule());
    card.begin_check();
    EXPECT_FALSE(card.begin_check()) << "a second check while one runs";
    // Ends the running check and makes the installer pending, but asks for nothing on the user's
    // behalf.
    card.ready(READY);
    EXPECT_EQ(card.pending(), READY);
    EXPECT_FALSE(card.requested());
    // Choosing to install at exit is one way to set requested, and request_install below is the
    // other.
    card.toggle_schedule();
    EXPECT_EQ(card.requested(), READY);
    card.begin_check();
    // Replaces the pending installer. The old choice must go with it, or the user would get a
    // release that was never agreed to.
    card.ready(READY_OTHER);
    EXPECT_EQ(card.pending(), READY_OTHER);
    EXPECT_FALSE(card.requested()) << "the choice was for another installer";
    EXPECT_TRUE(card.request_install());
    EXPECT_EQ(card.requested(), READY_OTHER);
    card.begin_check();
    // Being up to date clears both, even though an install had been requested just before.
    card.current("当前版本 1.2.3 · 已是最新版");
    EXPECT_FALSE(card.pending());
    EXPECT_FALSE(card.requested());
}

// Runs the worker against a fake port and reads back what it posted. A release found is announced
// by a progress report before the download starts, so each case whose check offers one begins with
// update_progress, whatever happens next.
TEST(UpdateWorker, PostsTheEventsOfEachOutcome) {
    using kestrune::CancelFlag;
    using kestrune::DownloadProgress;
    using Download =
        std::function<std::optional<std::string>(const Release&, const CancelFlag&, const DownloadProgress&)>;
    struct Case {
        const char* name;
        // Gives the release to offer, nothing when there is none newer, or throws when the check
        // itself fails.
        std::function<std::optional<Release>(const std::string&)> check;
        // Gives the installer's path, or nothing when the download was stopped. It is null in the
        // cases that must end before a download.
        Download download;
        std::vector<std::string> names;
        // Empty where neither a status nor a "current" event is expected, as after a download that
        // succeeded or was stopped.
        std::string last_text;  // of a status event
    };
    const auto offered = [](const std::string&) { return std::optional<Release>(NEWER); };
    const Case cases[] = {
        {"nothing newer",
         [](const std::string&) { return std::optional<Release>(); },
         nullptr,
         {"update_current"},
         "当前版本 1.2.3 · 已是最新版"},
        {"downloaded",
         offered,
         [](const Release& r, const CancelFlag&, const DownloadProgress& progress) {
             // Two reports from here and the worker's own starting one make the three in the
             // expected list.
             progress(1024, r.size);
             progress(r.size, r.size);
             // The same path as in READY, so that the ready event can be compared with READY as a
             // whole.
             return std::optional<std::string>(READY.installer);
         },
         {"update_progress", "update_progress", "update_progress", "update_ready"},
         ""},
        {"stopped",
         offered,
         [](const Release&, const CancelFlag&, const DownloadProgress&) { return std::optional<std::string>(); },
         {"update_progress"},
         ""},
        {"manifest invalid",
         [](const std::string&) -> std::optional<Release> { throw ClientError("update_invalid"); },
         nullptr,
         {"update_status"},
         "更新校验失败，请重新检查。"},
        {"service unreachable",
         [](const std::string&) -> std::optional<Release> { throw ClientError("api_unreachable"); },
         nullptr,
         {"update_status"},
         RETRY},
        {"download invalid",
         offered,
         [](const Release&, const CancelFlag&, const DownloadProgress&) -> std::optional<std::string> {
             // The code update_invalid gets its own text, whether it comes from the check or from
             // the download. The other failures here share the retry text.
             throw ClientError("update_invalid");
         },
         {"update_progress", "update_status"},
         "更新校验失败，请重新检查。"},
        {"download failed",
         offered,
         [](const Release&, const CancelFlag&, const DownloadProgress&) -> std::optional<std::string> {
             throw ClientError("update_download_failed");
         },
         {"update_progress", "update_status"},
         RETRY},
        {"disk failure",
         offered,
         [](const Release&, const CancelFlag&, const DownloadProgress&) -> std::optional<std::string> {
             // A local disk error ends as a status event too: it must not escape the worker, and
             // its own text "disk full" is not what the user is shown.
             throw kestrune::IoError("disk full");
         },
         {"update_progress", "update_status"},
         RETRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kestrune::gui_test::FakeUpdates port;
        port.release_check = c.check;
        // An empty function is not assigned, so the fake keeps its own download for cases that
        // should not reach it.
        if (c.download) port.release_download = c.download;
        auto events = std::make_shared<kestrune::ui::EventQueue>();
        // Not raised in this test. The stopped case is played by a download that returns nothing.
        CancelFlag stop;
        kestrune::ui::run_update_check(port, "1.2.3", stop, events);
        std::vector<std::string> names;
        std::string text;
        std::vector<UpdateProgressEvent> progress;
        // Drains the queue until take gives nothing. This relies on the worker having posted its
        // events by the time run_update_check returns.
        while (auto event = events->take()) {
            using namespace kestrune::ui;
            if (const auto* p = std::get_if<UpdateProgressEvent>(&*event)) {
                names.push_back("update_progress");
                progress.push_back(*p);
            } else if (const auto* t = std::get_if<UpdateStatusEvent>(&*event)) {
                names.push_back("update_status");
                text = t->text;
            } else if (const auto* t = std::get_if<UpdateCurrentEvent>(&*event)) {
                names.push_back("update_current");
                text = t->text;
            } else if (const auto* r = std::get_if<UpdateReadyEvent>(&*event)) {
                names.push_back("update_ready");
                // The extra parentheses keep the macro from splitting its arguments at the comma
                // inside the braces.
                EXPECT_EQ((StagedUpdate{r->installer, r->release}), READY);
            } else {
                // Recorded under a name that no case expects, so an unforeseen kind of event fails
                // the comparison instead of being skipped.
                names.push_back("another event");
            }
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(text, c.last_text);
        // Empty where the check offered no release, since there was no download to report on.
        if (!progress.empty()) {
            // The first report is the empty start, before any byte arrives.
            EXPECT_EQ(progress.front().received, 0);
            EXPECT_EQ(progress.front().total, NEWER.size);
            EXPECT_EQ(progress.front().version, "1.2.4");
        }
    }
}
