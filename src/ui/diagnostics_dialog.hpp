// The diagnostics dialog: runs the connectivity self-test on a worker and shows the diagnostic
// report, refreshed twice a second, with a button that copies it for support.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/diagnostics.hpp"
#include "core/selftest.hpp"
#include "ui/dialog.hpp"
#include "ui/ports.hpp"
#include "ui/window_state.hpp"

namespace kestrune::ui {

// The report's client-state text for the main window's flags.
std::string client_state_text(bool connected, bool busy);

// Check results on their way from the self-test's worker to the UI thread.
class CheckQueue {
public:
    void push(const CheckResult& result);
    std::vector<CheckResult> take_all();  // never waits

private:
    std::mutex mutex_;
    std::deque<CheckResult> results_;
};

// Runs each opening's self-test on one worker thread, one at a time. A closed dialog's self-test
// ends at its next stop point before the next one starts, and of the openings that came
// meanwhile only the latest runs: quick reopening never runs self-tests side by side against the
// same service and egress, each on a thread of its own.
class SelfTestWorker {
public:
    // The dialog that owns it exists only once it has been asked for, so the thread starts here.
    SelfTestWorker();
    // Never waits: the thread is detached and ends after its current job, so a self-test never
    // keeps the process alive; a job still queued is dropped.
    ~SelfTestWorker();
    SelfTestWorker(const SelfTestWorker&) = delete;
    SelfTestWorker& operator=(const SelfTestWorker&) = delete;

    // Queues `job` in place of any job that has not started yet.
    void run(std::function<void()> job);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> next;
        bool quit = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class DiagnosticsDialog : public Dialog {
public:
    DiagnosticsDialog(Tk& tk, DiagnosticsPort& port, const WindowState& window);
    // The toplevel goes first, which stops the self-test.
    ~DiagnosticsDialog() override { close(); }

    // Puts the current report into the text widget when it changed; returns it.
    std::string show();
    // "复制诊断结果".
    void copy();

    const std::string& text_widget() const { return text_; }
    const std::string& copy_widget() const { return copy_button; }
    const std::string& feedback() const { return feedback_; }

private:
    ToplevelForm form() const override;
    // Builds the dialog and starts its self-test.
    void build(const std::string& top) override;
    // Only the dialog's own destruction stops the self-test, at its next stop point.
    void closed() override { stop_->set(); }
    // The report is there to be copied.
    std::string first_focus() const override { return copy_button; }
    void refresh();

    DiagnosticsPort& port_;
    const WindowState& window_;
    std::string text_, feedback_, copy_button;
    CheckResults checks_;
    std::optional<std::string> shown_;
    // Each opening's own: a worker of a closed dialog may still be finishing into its old ones.
    std::shared_ptr<CheckQueue> results_;
    std::shared_ptr<CancelFlag> stop_;
    SelfTestWorker worker_;
};

}  // namespace kestrune::ui
