// The only door to Tcl/Tk. Every command is a list of Tcl objects (never script text with values
// pasted in), every C++ callback is a Tcl command, and text crosses the boundary through the
// "utf-8" encoding, because Tcl 8.6 keeps strings in a modified UTF-8 of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brand/mark.hpp"

struct Tcl_Event;
struct Tcl_Interp;
struct Tcl_Obj;

namespace kestrune::ui {

// A Tcl command failed; what() is Tcl's error message as UTF-8.
class TclError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a binding's callback to stop the event there: the later bindings of the widget's
// tags (its class, its toplevel) do not run, as with Tcl's `break`.
struct StopBinding {};

// Counted reference to a Tcl object.
class Obj {
public:
    Obj() = default;
    explicit Obj(Tcl_Obj* obj);  // takes a reference of its own
    Obj(const Obj& other);
    Obj(Obj&& other) noexcept;
    Obj& operator=(Obj other) noexcept;
    ~Obj();

    Tcl_Obj* get() const { return obj_; }
    std::string text() const;  // UTF-8
    bool empty() const { return obj_ == nullptr; }

private:
    Tcl_Obj* obj_ = nullptr;
};

// One word of a command: converts text, numbers and objects on construction.
class Arg {
public:
    Arg(const char* text);
    Arg(const std::string& text);
    Arg(std::string_view text);
    Arg(int value);
    Arg(long long value);
    Arg(double value);
    Arg(Obj obj) : obj_(std::move(obj)) {}
    const Obj& obj() const { return obj_; }

private:
    Obj obj_;
};

Obj text_obj(std::string_view utf8);
std::string obj_text(Tcl_Obj* obj);
// A Tcl list of the given words (nested lists are lists of lists).
Obj list(std::initializer_list<Arg> items);
Obj list(const std::vector<Arg>& items);
// The elements of a Tcl list; TclError when the value is not a list.
std::vector<Obj> items(const Obj& list);

// An RGBA image, rows top to bottom, 4 bytes a pixel, not premultiplied.
using Rgba = brand::Rgba;

// One interpreter with Tk loaded, on the thread that created it; only that thread may use it.
class Tk {
public:
    using Words = std::vector<std::string>;

    Tk();
    ~Tk();
    Tk(const Tk&) = delete;
    Tk& operator=(const Tk&) = delete;

    Tcl_Interp* interp() const { return interp_; }

    // Runs one command given as words; throws TclError on failure.
    Obj call(const std::vector<Arg>& words);
    std::string call_text(const std::vector<Arg>& words) { return call(words).text(); }
    // The toolkit's message box with these options; returns the button chosen ("ok", "yes", ...).
    std::string message_box(const std::vector<Arg>& options);

    // Defines a Tcl command that runs `fn` with the words after the command name (UTF-8).
    // A C++ exception from `fn` becomes a Tcl error.
    void command(const std::string& name, std::function<void(const Words&)> fn);
    // Defines a command of a fresh name and returns that name, for -command options and bindings.
    std::string callback(std::function<void()> fn);
    std::string callback_words(std::function<void(const Words&)> fn);
    // Deletes a command; nothing when there is none of that name. Safe from inside the command
    // itself: a running command's function lives until it returns.
    void forget(const std::string& name);

    using TimerId = std::uint64_t;
    // One-shot timer on this thread's event loop; cancelled when the Tk object goes.
    TimerId after(int milliseconds, std::function<void()> fn);
    // Runs `fn` once the event queue is empty (after the toolkit's own layout and redraw that
    // are due); cancelled as a timer is.
    TimerId at_idle(std::function<void()> fn);
    // Cancels a timer that has not fired; nothing for one that has.
    void cancel(TimerId timer);
    std::size_t pending_timers() const { return timers_.size(); }

    void set_var(const std::string& name, const Arg& value);
    std::string get_var(const std::string& name);
    // Removes a global variable (and the traces on it); nothing when there is none.
    void unset_var(const std::string& name);
    // A global variable name no other part of the program uses.
    std::string fresh_var();

    // A child path of `parent` that no widget has had ("." gives ".w3", ".w3" gives ".w3.w1").
    std::string child(const std::string& parent);

    // A photo image holding the pixels; returns its name.
    std::string photo(const Rgba& image);

    bool root_exists();
    // Handles the events that are ready without waiting; returns whether any was handled.
    bool pump();
    // Handles events, waiting for them, until the root window has been destroyed.
    void main_loop();

private:
    struct Timer;
    friend struct Timer;
    static void run_timer(void* data);

    Tcl_Interp* interp_ = nullptr;
    bool message_wrap_set_ = false;
    unsigned long next_name_ = 0;
    // Each parent's count of the children named so far, and when to drop the parents gone.
    std::map<std::string, unsigned long> child_counts_;
    std::size_t sweep_at_ = 64;
    TimerId next_timer_ = 0;
    std::map<TimerId, std::unique_ptr<Timer>> timers_;
};

// Lets any thread have `fn` run soon on the thread that made the Wake, from that thread's event
// loop. Requests coalesce: while a run is pending, more requests add nothing. The run happens only
// in a full event pass (not `update idletasks`). A request allocates nothing in Tcl: Tcl keeps a
// per-thread allocator cache that a short-lived worker would never free, so the worker only sets
// a flag and alerts the notifier, and the UI thread's own event source queues the run.
class Wake {
public:
    Wake(Tk& tk, std::function<void()> fn);  // on the UI thread of `tk`
    ~Wake();                                 // on the UI thread; no run starts afterwards
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Any thread; never blocks on the UI thread.
    void request();

private:
    struct Event;
    static void setup(void* wake, int flags);
    static void check(void* wake, int flags);
    static int run(Tcl_Event* event, int flags);
    static int is_mine(Tcl_Event* event, void* wake);
    bool requested();

    std::mutex mutex_;
    bool pending_ = false;  // requested, and the run has not started
    bool stopped_ = false;
    bool queued_ = false;  // UI thread only: the run's event is in the queue
    Tk& tk_;
    void* thread_;  // the Tcl_ThreadId of the UI thread
    std::function<void()> fn_;
};

}  // namespace kestrune::ui
