// The diagnostics window: runs the connectivity self-test on a worker and shows the diagnostic
// report, refreshed twice a second, with a button that copies it for support.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/diagnostics.hpp"
#include "core/selftest.hpp"
#include "ui/dialog_scope.hpp"

namespace kestrune::ui {

class Window;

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

class DiagnosticsWindow {
public:
    explicit DiagnosticsWindow(Window& window);

    // Builds the window and starts its self-test, or raises the one that is open.
    void open_or_raise();
    bool is_open() const { return scope_.is_open(); }
    // Puts the current report into the text widget when it changed; returns it.
    std::string show();
    // "复制诊断结果".
    void copy();

    const std::string& path() const { return scope_.path(); }
    const std::string& text_widget() const { return text_; }
    const std::string& feedback() const { return feedback_; }

private:
    void refresh();

    Window& window_;
    DialogScope scope_;
    std::string text_, feedback_;
    CheckResults checks_;
    std::optional<std::string> shown_;
    // Each window's own: a worker of a closed window may still be finishing into its old ones.
    std::shared_ptr<CheckQueue> results_;
    std::shared_ptr<CancelFlag> stop_;
};

}  // namespace kestrune::ui
