// The diagnostics window: runs the connectivity self-test on a worker and shows the diagnostic
// report, refreshed twice a second, with a button that copies it for support.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/diagnostics.hpp"
#include "core/selftest.hpp"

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
    // Builds the window over the main window and starts its self-test.
    explicit DiagnosticsWindow(Window& window);
    ~DiagnosticsWindow();
    DiagnosticsWindow(const DiagnosticsWindow&) = delete;
    DiagnosticsWindow& operator=(const DiagnosticsWindow&) = delete;

    // The window is open; a new one may be built once it is not.
    bool exists();
    void raise();
    // Puts the current report into the text widget when it changed; returns it.
    std::string show();
    // "复制诊断结果".
    void copy();

    const std::string& path() const { return top_; }
    const std::string& text_widget() const { return text_; }
    const std::string& feedback() const { return feedback_; }

private:
    void refresh();
    void destroyed();
    void forget();

    Window& window_;
    std::string top_, text_, feedback_;
    std::vector<std::string> commands_;
    CheckResults checks_;
    std::string shown_;
    bool shown_once_ = false;
    std::shared_ptr<CheckQueue> results_ = std::make_shared<CheckQueue>();
    std::shared_ptr<CancelFlag> stop_ = std::make_shared<CancelFlag>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrune::ui
