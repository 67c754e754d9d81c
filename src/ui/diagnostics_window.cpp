/*
 * Builds a toplevel with a diagnostic report and keeps it current while a self-test runs on a
 * detached thread. The constructor makes the widgets, starts the thread and sets the first timer;
 * results cross to the UI thread through a locked queue that refresh() drains before show()
 * redraws. Timer callbacks can fire after the object is gone, so they hold a shared alive flag and
 * test it before using `this`. When the toplevel is destroyed, the self-test is told to stop and
 * the Tcl commands and the variable are released one event later.
 */
#include "ui/diagnostics_window.hpp"

#include <thread>
#include <utility>

#include "ui/theme.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

void pack(Tk& tk, const std::string& path, std::vector<Arg> options) {
    std::vector<Arg> words{"pack", path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
}

// The path is chosen by tk.child, so callers name only the parent and use the returned path for
// packing and for later calls.
std::string make(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options) {
    const std::string path = tk.child(parent);
    std::vector<Arg> words{kind, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
    return path;
}

}  // namespace

std::string client_state_text(bool connected, bool busy) {
    if (connected) return "已连接";
    return busy ? "连接处理中" : "未连接";
}

// Runs on the self-test's thread, while take_all() runs on the UI thread; the mutex is what lets
// them share the deque.
void CheckQueue::push(const CheckResult& result) {
    std::lock_guard lock(mutex_);
    results_.push_back(result);
}

std::vector<CheckResult> CheckQueue::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<CheckResult> out(results_.begin(), results_.end());
    // Cleared under the same lock as the copy, so no result pushed in between is lost.
    results_.clear();
    return out;
}

// Keeps a reference to the main window and uses its interpreter, connection and flags throughout,
// so the main window must outlive this object.
DiagnosticsWindow::DiagnosticsWindow(Window& window) : window_(window) {
    Tk& tk = window_.root;
    // Gives the first report a DNS entry before the self-test has delivered anything.
    checks_["dns"] = {"检测中…", std::nullopt};

    top_ = tk.child(".");
    tk.call({"toplevel", top_, "-background", SURFACE});
    tk.call({"wm", "title", top_, "Kestrune 连接诊断"});
    tk.call({"wm", "geometry", top_, "555x470"});
    tk.call({"wm", "transient", top_, "."});
    // Lets the main window know the path of this toplevel.
    window_.diagnostic_window = top_;

    const std::string outer = make(tk, "ttk::frame", top_, {"-style", "Dashboard.TFrame", "-padding", 16});
    pack(tk, outer, {"-fill", "both", "-expand", 1});
    const std::string report = make(tk, "ttk::frame", outer, {"-style", "Dashboard.TFrame"});
    pack(tk, report, {"-fill", "both", "-expand", 1});
    const std::string scrollbar = tk.child(report);
    // Both paths are picked before either widget exists, because each widget's options name the
    // other: the scrollbar moves the text, and the text reports its position to the scrollbar.
    text_ = tk.child(report);
    tk.call({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-command", list({text_, "yview"})});
    tk.call({"text", text_, "-wrap", "word", "-height", 16, "-padx", 10, "-pady", 8, "-font", font(10),
             "-background", WHITE, "-foreground", INK, "-relief", "flat", "-borderwidth", 0,
             "-highlightthickness", 1, "-highlightbackground", BORDER, "-highlightcolor", BORDER,
             "-yscrollcommand", list({scrollbar, "set"}), "-state", "disabled"});
    // Packed before the text, so the scrollbar keeps its width when the window gets narrow.
    pack(tk, scrollbar, {"-side", "right", "-fill", "y"});
    pack(tk, text_, {"-side", "left", "-fill", "both", "-expand", 1});

    const std::string controls = make(tk, "ttk::frame", outer, {"-style", "Dashboard.TFrame"});
    pack(tk, controls, {"-fill", "x", "-pady", list({10, 0})});
    // Every callback name goes into commands_, which forget() walks to release them.
    commands_.push_back(tk.callback([this] { copy(); }));
    pack(tk, make(tk, "ttk::button", controls,
                  {"-text", "复制诊断结果", "-style", "Action.TButton", "-command", commands_.back()}),
         {"-side", "left"});
    // A variable of the window's own name: nothing of an earlier window is reused.
    feedback_ = "::kestrune::feedback" + top_.substr(1);
    // The name is the toplevel's path without its leading dot: for ".d3" it would be
    // "::kestrune::feedbackd3".
    tk.set_var(feedback_, "");
    pack(tk, make(tk, "ttk::label", controls,
                  {"-textvariable", feedback_, "-background", SURFACE, "-foreground", TEAL, "-font", font(10)}),
         {"-side", "left", "-padx", list({8, 0})});

    // The toplevel's bindings also see its children's destruction: only its own counts.
    commands_.push_back(tk.callback_words([this](const Tk::Words& words) {
        if (!words.empty() && words[0] == top_) destroyed();
    }));
    // Tk replaces %W with the path of the widget being destroyed. When the text widget goes, its
    // path differs from top_ and the callback ignores it.
    tk.call({"bind", top_, "<Destroy>", list({commands_.back(), "%W"})});

    // Detached: the self-test never keeps the process alive, and it may outlive this window;
    // it shares only the flag and the queue.
    std::thread([port = &window_.connection, stop = stop_, results = results_] {
        port->check_connection(*stop, [results](const CheckResult& result) { results->push(result); });
    }).detach();

    show();
    // The flag is captured by value, so it can still be read when the object behind `this` no
    // longer exists.
    tk.after(250, [alive = alive_, this] {
        if (*alive) refresh();
    });
}

DiagnosticsWindow::~DiagnosticsWindow() {
    *alive_ = false;
    // Only asks the self-test to stop; nothing here waits for the thread.
    stop_->set();
    Tk& tk = window_.root;
    try {
        if (exists()) {
            tk.call({"bind", top_, "<Destroy>", ""});
            tk.call({"destroy", top_});
        }
    } catch (const TclError&) {
    }
    forget();
}

// The tests run from left to right, so Tk is asked about the path only while the root still
// exists.
bool DiagnosticsWindow::exists() {
    Tk& tk = window_.root;
    return *alive_ && tk.root_exists() && tk.call_text({"winfo", "exists", top_}) == "1";
}

// Deiconify comes first, since raising alone does not bring back a minimized window. The forced
// focus takes the keyboard even if another application has it.
void DiagnosticsWindow::raise() {
    Tk& tk = window_.root;
    tk.call({"wm", "deiconify", top_});
    tk.call({"raise", top_});
    tk.call({"focus", "-force", top_});
}

std::string DiagnosticsWindow::show() {
    Tk& tk = window_.root;
    const std::string report =
        window_.connection.diagnostic_report(client_state_text(window_.connected, window_.busy), checks_);
    // The separate flag makes the first call write whatever shown_ holds at the start, even for an
    // empty report.
    if (shown_once_ && report == shown_) return report;
    // Keep the reader's place: the same fraction scrolled past the top after the change.
    const std::vector<Obj> view = items(tk.call({text_, "yview"}));
    const std::string first = view.empty() ? "0" : view.front().text();
    // The widget is normally disabled, and in that state insert and delete have no effect, even
    // from code.
    tk.call({text_, "configure", "-state", "normal"});
    tk.call({text_, "delete", "1.0", "end"});
    tk.call({text_, "insert", "end", report});
    tk.call({text_, "configure", "-state", "disabled"});
    // Replacing the text loses the old scroll position, so the saved fraction is applied last,
    // once the new text is in.
    tk.call({text_, "yview", "moveto", first});
    shown_ = report;
    shown_once_ = true;
    return report;
}

void DiagnosticsWindow::refresh() {
    // A window that has been closed sets no further timer, which ends the refreshing.
    if (!exists()) return;
    // All waiting results are recorded before the single show(), so several arriving in one half
    // second cost one redraw.
    for (const CheckResult& result : results_->take_all()) record_check(checks_, result);
    show();
    window_.root.after(500, [alive = alive_, this] {
        if (*alive) refresh();
    });
}

void DiagnosticsWindow::copy() {
    // Brings the window up to date first, so that the clipboard and the screen agree.
    const std::string report = show();
    Tk& tk = window_.root;
    // Without the clear, append would add to what this application already had on the clipboard.
    tk.call({"clipboard", "clear", "-displayof", top_});
    tk.call({"clipboard", "append", "-displayof", top_, "--", report});
    tk.set_var(feedback_, "已复制诊断结果");
}

// Reached from the <Destroy> binding for the toplevel itself. The stop is immediate; only the
// release of the commands is put off.
void DiagnosticsWindow::destroyed() {
    stop_->set();
    // The binding that runs this is one of the commands to forget: do it once it has returned.
    window_.root.after(0, [alive = alive_, this] {
        // The object may be deleted between the event and this callback; its destructor has then
        // called forget() itself.
        if (*alive) forget();
    });
}

// Can run twice, from destroyed() and from the destructor: the second time the command list is
// empty, and -nocomplain keeps unset silent about a variable already gone. Tcl errors are
// swallowed because an exception must not leave the destructor.
void DiagnosticsWindow::forget() {
    Tk& tk = window_.root;
    for (const auto& name : commands_) tk.forget(name);
    commands_.clear();
    try {
        if (tk.root_exists()) tk.call({"unset", "-nocomplain", feedback_});
    } catch (const TclError&) {
    }
}

}  // namespace kestrune::ui
