/*
 * Shows a diagnostic report that keeps changing while a connectivity self-test runs on a worker
 * thread. build() makes a fresh queue and cancel flag for the opening and hands the self-test to
 * the worker, which pushes each result into the queue and touches no widget. On the UI thread a
 * timer runs refresh(), which drains the queue into checks_ and has show() rewrite the text if the
 * report changed. The worker's mutex guards only the hand-over of a job, so neither queueing one
 * nor destroying the dialog waits for a self-test.
 */
#include "ui/diagnostics_dialog.hpp"

#include <thread>
#include <utility>

#include "ui/dialog_list.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

// Connected wins over busy: with both flags true the text is "已连接".
std::string client_state_text(bool connected, bool busy) {
    if (connected) return "已连接";
    return busy ? "连接处理中" : "未连接";
}

void CheckQueue::push(const CheckResult& result) {
    std::lock_guard lock(mutex_);
    results_.push_back(result);
}

// Copying and clearing under one lock means a result pushed meanwhile lands either in this batch
// or in the next, never in both or neither. With nothing queued the vector is empty.
std::vector<CheckResult> CheckQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<CheckResult> out(results_.begin(), results_.end());
    results_.clear();
    return out;
}

// The thread holds its own shared_ptr to the state, not `this`, so the mutex and the job slot stay
// valid after the worker object is gone.
SelfTestWorker::SelfTestWorker() {
    std::thread([shared = shared_] {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(shared->mutex);
                // The condition is tested before sleeping as well as after each wake, so a job
                // queued before the thread gets here is not missed and a spurious wake does
                // nothing.
                shared->wake.wait(lock, [&] { return shared->quit || shared->next; });
                if (shared->quit) return;
                job = std::move(shared->next);
                // A moved-from std::function has an unspecified value; without this reset the wait
                // could end at once on a job already taken.
                shared->next = nullptr;
            }
            // Run with the mutex released, or run() and the destructor would block the UI thread
            // for a whole self-test.
            job();
        }
    }).detach();
}

// Does not interrupt a job that is running; that is left to the opening's cancel flag.
SelfTestWorker::~SelfTestWorker() {
    std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
    shared_->next = nullptr;
    shared_->wake.notify_one();
}

void SelfTestWorker::run(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    // One slot, not a list: if A is running and B and then C are queued, B is dropped and C
    // follows A.
    shared_->next = std::move(job);
    shared_->wake.notify_one();
}

// Both references are kept, not copied: show() reads the window's flags afresh each time, and the
// port and the window state must outlive the dialog.
DiagnosticsDialog::DiagnosticsDialog(Tk& tk, DiagnosticsPort& port, const WindowState& window)
    : Dialog(tk, window.scale, window.mac), port_(port), window_(window) {}

// A minimum of its own, where the report still reads as one: without one the window shrank
// until nothing of it showed.
ToplevelForm DiagnosticsDialog::form() const {
    return {.title = std::string(dialog_entry(DialogKind::diagnostics).title),
            .width = 555,
            .height = 470,
            .min_width = 420,
            .min_height = 300};
}

void DiagnosticsDialog::build(const std::string& top) {
    checks_.clear();
    // The first report is made before any result can be drained, so it starts with this entry for
    // the DNS check.
    checks_[Check::dns] = {"检测中…", std::nullopt};
    // The new text widget is empty, so the first show() must write even if the report equals the
    // last opening's.
    shown_.reset();
    // Replaced rather than cleared: an earlier self-test still finishing pushes into the queue it
    // captured, and its late results cannot mix with this opening's.
    results_ = std::make_shared<CheckQueue>();
    stop_ = std::make_shared<CancelFlag>();

    const std::string outer = make(tk, "ttk::frame", top, {"-style", "Dashboard.TFrame", "-padding", scale(16)});
    pack(tk, outer, {"-fill", "both", "-expand", 1});
    // The copy row is placed first, at the bottom: a report longer than the window scrolls,
    // it never takes the button's room.
    const std::string controls = make(tk, "ttk::frame", outer, {"-style", "Dashboard.TFrame"});
    pack(tk, controls, {"-side", "bottom", "-fill", "x", "-pady", scale.pair(10, 0)});
    const ScrolledText report = scrolled_text(tk, outer,
                                              {"-wrap",
                                               "word",
                                               "-height",
                                               16,
                                               "-padx",
                                               scale(10),
                                               "-pady",
                                               scale(8),
                                               "-font",
                                               font(10),
                                               "-background",
                                               WHITE,
                                               "-foreground",
                                               INK,
                                               "-relief",
                                               "flat",
                                               "-borderwidth",
                                               0,
                                               "-highlightthickness",
                                               1,
                                               "-highlightbackground",
                                               BORDER,
                                               "-highlightcolor",
                                               BORDER,
                                               "-state",
                                               "disabled"});
    text_ = report.text;
    read_only_keys(tk, text_, mac, focus_ring(scale), BORDER);
    pack(tk, report.frame, {"-fill", "both", "-expand", 1});

    copy_button =
        make(tk, "ttk::button", controls,
             {"-text", "复制诊断结果", "-style", "Action.TButton", "-command", scope.callback([this] { copy(); })});
    pack(tk, copy_button, {"-side", "left"});
    feedback_ = scope.variable("");
    pack(tk,
         make(tk, "ttk::label", controls,
              {"-textvariable", feedback_, "-background", SURFACE, "-foreground", TEAL, "-font", font(10)}),
         {"-side", "left", "-padx", scale.pair(8, 0)});

    // The self-test may outlive this window; it shares only the flag and the queue.
    worker_.run([port = &port_, stop = stop_, results = results_] {
        port->check_connection(*stop, [results](const CheckResult& result) { results->push(result); });
    });

    // Fills the window at once; the first timer tick comes 250 ms later and the following ones
    // every 500 ms.
    show();
    scope.later(250, [this] { refresh(); });
}

std::string DiagnosticsDialog::show() {
    const std::string report = port_.diagnostic_report(client_state_text(window_.connected, window_.busy), checks_);
    // An empty shown_ equals no string, so the first call always writes. Skipping an unchanged
    // report leaves the reader's selection and scroll position alone.
    if (report == shown_) return report;
    // Keep the reader's place: the same fraction scrolled past the top after the change.
    const std::vector<Obj> view = items(tk.call({text_, "yview"}));
    // yview gives the fractions at the top and bottom of the visible part: for "0.25 0.75" the
    // value kept is 0.25, and moveto later puts that point of the new text at the top.
    const std::string first = view.empty() ? "0" : view.front().text();
    // A disabled text widget ignores insert and delete from the program too, so it is enabled just
    // for the swap.
    tk.call({text_, "configure", "-state", "normal"});
    tk.call({text_, "delete", "1.0", "end"});
    tk.call({text_, "insert", "end", report});
    tk.call({text_, "configure", "-state", "disabled"});
    tk.call({text_, "yview", "moveto", first});
    shown_ = report;
    return report;
}

// Each tick schedules the next, so returning early for a closed dialog ends the chain.
void DiagnosticsDialog::refresh() {
    if (!is_open()) return;
    for (const CheckResult& result : results_->take_all()) record_check(checks_, result);
    show();
    scope.later(500, [this] { refresh(); });
}

void DiagnosticsDialog::copy() {
    // Refreshing first makes the copied text the same as the text on screen. Results still in the
    // queue are not in it; refresh() takes those.
    const std::string report = show();
    tk.call({"clipboard", "clear", "-displayof", path()});
    // The "--" ends the options, so a report that begins with a dash is still taken as data.
    tk.call({"clipboard", "append", "-displayof", path(), "--", report});
    tk.set_var(feedback_, "已复制诊断结果");
}

}  // namespace kestrune::ui
