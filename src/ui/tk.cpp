#include "ui/tk.hpp"

#include <tcl.h>
#include <tk.h>

#include <filesystem>
#include <mutex>

#include "base/errors.hpp"
#include "platform/platform.hpp"

namespace kestrune::ui {

namespace {

Tcl_Encoding utf8_encoding() {
    // Looked up once and kept for the life of the process.
    static Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
    return encoding;
}

void initialise_tcl() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string self = platform::executable_path();
        Tcl_FindExecutable(self.empty() ? nullptr : self.c_str());
    });
}

// An installed client keeps the toolkit's scripts beside it (lib/tcl8.6, lib/tk8.6), where
// Tcl, statically linked, would not look by itself. Tk finds its own beside Tcl's.
void use_bundled_scripts(Tcl_Interp* interp) {
    const std::string self = platform::executable_path();
    const std::size_t cut = self.find_last_of("/\\");
    if (cut == std::string::npos) return;
    const std::string folder = self.substr(0, cut) + "/lib/tcl8.6";
    std::error_code ignored;
    const std::u8string utf8(folder.begin(), folder.end());
    if (!std::filesystem::is_regular_file(std::filesystem::path(utf8) / "init.tcl", ignored)) return;
    Tcl_SetVar2Ex(interp, "tcl_library", nullptr, text_obj(folder).get(), TCL_GLOBAL_ONLY);
}

std::string result_text(Tcl_Interp* interp) { return obj_text(Tcl_GetObjResult(interp)); }

// Dialog buttons from the toolkit's Chinese catalogue, whatever the environment's locale. On
// X11 the legacy window-name properties are written in the system encoding, which a C locale
// makes Latin-1: the names go out as UTF-8 instead.
void localise(Tk& tk) {
    try {
        tk.call({"::msgcat::mclocale", "zh_cn"});
    } catch (const TclError&) {
        // Toolkit scripts without the message catalogue package: the English buttons stay.
    }
    // The toolkit's own fonts take the client's family on every platform (sizes and weights
    // stay): on X11 they are "sans-serif", whose Chinese fallback fontconfig picks in its own
    // language order (Japanese glyph forms, and one more Chinese face of about a megabyte for
    // each size); on Windows the entries and lists would show the system's older face, smaller
    // than the buttons beside them.
    for (const char* name : {"TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkCaptionFont", "TkSmallCaptionFont",
                             "TkTooltipFont", "TkIconFont", "TkMenuFont"})
        tk.call({"font", "configure", name, "-family", platform::UI_FONT_FAMILY});
    if (tk.call_text({"tk", "windowingsystem"}) == "x11") tk.call({"encoding", "system", "utf-8"});
}

void set_result_text(Tcl_Interp* interp, std::string_view text) { Tcl_SetObjResult(interp, text_obj(text).get()); }

// A failure that escaped into the event loop (a timer, a binding, a wake) becomes a background
// error whose message is the failure's own text: the code of a ClientError or of a plain runtime
// error. The user sees the client's box with that code's message, never the toolkit's English
// box with its stack trace, and the loop goes on.
struct BackgroundErrorBox {
    Tk* tk;
    bool showing = false;
};

int show_background_error(ClientData data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    auto& box = *static_cast<BackgroundErrorBox*>(data);
    if (box.showing || !box.tk->root_exists()) return TCL_OK;
    box.showing = true;
    try {
        box.tk->message_box({"-type", "ok", "-icon", "error", "-title", "Kestrune", "-message",
                             message_for(objc > 1 ? obj_text(objv[1]) : "", general_fallback())});
    } catch (const std::exception&) {
        // The root went while the box showed: there is nothing left to tell.
    }
    box.showing = false;
    // Failures that came while the box showed are dropped with it: one burst, one box.
    return TCL_BREAK;
}

void delete_background_error_box(ClientData data) { delete static_cast<BackgroundErrorBox*>(data); }

using CommandFn = std::function<void(const Tk::Words&)>;
// Shared, so that a command deleted while it runs (a dialog's close button destroying the
// dialog, whose scope forgets the button's command) keeps its function until it returns.
using CommandData = std::shared_ptr<CommandFn>;

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    const CommandData held = *static_cast<CommandData*>(data);
    const CommandFn& fn = *held;
    Tk::Words words;
    words.reserve(objc > 0 ? objc - 1 : 0);
    for (int i = 1; i < objc; ++i) words.push_back(obj_text(objv[i]));
    try {
        fn(words);
        return TCL_OK;
    } catch (const StopBinding&) {
        return TCL_BREAK;
    } catch (const std::exception& error) {
        set_result_text(interp, error.what());
    } catch (...) {
        set_result_text(interp, "unexpected failure in a callback");
    }
    return TCL_ERROR;
}

void delete_command(ClientData data) { delete static_cast<CommandData*>(data); }

}  // namespace

Obj::Obj(Tcl_Obj* obj) : obj_(obj) {
    if (obj_) Tcl_IncrRefCount(obj_);
}
Obj::Obj(const Obj& other) : Obj(other.obj_) {}
Obj::Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
Obj& Obj::operator=(Obj other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
}
Obj::~Obj() {
    if (obj_) Tcl_DecrRefCount(obj_);
}
std::string Obj::text() const { return obj_ ? obj_text(obj_) : std::string(); }

Obj text_obj(std::string_view utf8) {
    initialise_tcl();
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &converted);
    Obj obj(Tcl_NewStringObj(Tcl_DStringValue(&converted), Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
    return obj;
}

std::string obj_text(Tcl_Obj* obj) {
    int length = 0;
    const char* internal = Tcl_GetStringFromObj(obj, &length);
    Tcl_DString converted;
    Tcl_UtfToExternalDString(utf8_encoding(), internal, length, &converted);
    std::string text(Tcl_DStringValue(&converted), static_cast<std::size_t>(Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
    return text;
}

Arg::Arg(const char* text) : obj_(text_obj(text)) {}
Arg::Arg(const std::string& text) : obj_(text_obj(text)) {}
Arg::Arg(std::string_view text) : obj_(text_obj(text)) {}
Arg::Arg(int value) : obj_(Tcl_NewIntObj(value)) {}
Arg::Arg(long long value) : obj_(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value))) {}
Arg::Arg(double value) : obj_(Tcl_NewDoubleObj(value)) {}

Obj list(const std::vector<Arg>& items) {
    std::vector<Tcl_Obj*> objs;
    objs.reserve(items.size());
    for (const auto& item : items) objs.push_back(item.obj().get());
    return Obj(Tcl_NewListObj(static_cast<int>(objs.size()), objs.data()));
}
Obj list(std::initializer_list<Arg> items) { return list(std::vector<Arg>(items)); }

std::vector<Obj> items(const Obj& list) {
    int count = 0;
    Tcl_Obj** elements = nullptr;
    if (!list.get() || Tcl_ListObjGetElements(nullptr, list.get(), &count, &elements) != TCL_OK)
        throw TclError("not a list");
    return std::vector<Obj>(elements, elements + count);
}

struct Tk::Timer {
    Tk* owner;
    TimerId id;
    Tcl_TimerToken token;  // none for a run at idle
    std::function<void()> fn;

    void cancel() {
        if (token) Tcl_DeleteTimerHandler(token);
        else Tcl_CancelIdleCall(run_timer, this);
    }
};

Tk::Tk() {
    initialise_tcl();
    interp_ = Tcl_CreateInterp();
    use_bundled_scripts(interp_);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string message = result_text(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw TclError(message);
    }
    // The class names the application to the desktop (a taskbar shows it); it must be set
    // before the window is first mapped.
    Tk_SetClass(Tk_MainWindow(interp_), "Kestrune");
    localise(*this);
    const char* handler = "::kestrune::bgerror";
    Tcl_CreateObjCommand(interp_, handler, show_background_error, new BackgroundErrorBox{this},
                         delete_background_error_box);
    call({"interp", "bgerror", "", handler});
}

std::string Tk::message_box(const std::vector<Arg>& options) {
    // The toolkit's message box wraps at three inches, which breaks the client's phrases; about
    // 32 Chinese characters fit on a line instead. Measured at the first box, not at start: the
    // caption font's Chinese face costs about a megabyte, and most runs never show a box.
    if (!message_wrap_set_) {
        std::string line;
        for (int i = 0; i < 32; ++i) line += "中";
        const std::string width = call_text({"font", "measure", "TkCaptionFont", line});
        call({"option", "add", "*Dialog.msg.wrapLength", width});
        call({"option", "add", "*Dialog.dtl.wrapLength", width});
        message_wrap_set_ = true;
    }
    std::vector<Arg> words{"tk_messageBox"};
    words.insert(words.end(), options.begin(), options.end());
    return call_text(words);
}

Tk::~Tk() {
    if (interp_ && root_exists()) {
        try {
            call({"destroy", "."});
        } catch (const TclError&) {
        }
    }
    // Pending timers would otherwise fire into a deleted interpreter; cancelled after the last
    // destroy, since its handlers may set more.
    for (auto& [key, timer] : timers_) timer->cancel();
    timers_.clear();
    if (interp_) Tcl_DeleteInterp(interp_);
}

Obj Tk::call(const std::vector<Arg>& words) {
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const auto& word : words) objv.push_back(word.obj().get());
    // The words are held by `words` for the whole call, so Tcl may share them freely.
    if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK)
        throw TclError(result_text(interp_));
    return Obj(Tcl_GetObjResult(interp_));
}

void Tk::command(const std::string& name, std::function<void(const Words&)> fn) {
    auto* data = new CommandData(std::make_shared<CommandFn>(std::move(fn)));
    Tcl_CreateObjCommand(interp_, name.c_str(), run_command, data, delete_command);
}

std::string Tk::callback_words(std::function<void(const Words&)> fn) {
    std::string name = "::kestrune::cb" + std::to_string(++next_name_);
    command(name, std::move(fn));
    return name;
}

void Tk::forget(const std::string& name) { Tcl_DeleteCommand(interp_, name.c_str()); }

std::string Tk::callback(std::function<void()> fn) {
    return callback_words([fn = std::move(fn)](const Words&) { fn(); });
}

void Tk::run_timer(void* data) {
    auto* timer = static_cast<Timer*>(data);
    Tk* owner = timer->owner;
    auto node = owner->timers_.extract(timer->id);
    try {
        node.mapped()->fn();
    } catch (const std::exception& error) {
        set_result_text(owner->interp_, error.what());
        Tcl_BackgroundException(owner->interp_, TCL_ERROR);
    } catch (...) {
        // Never through Tcl's C frames: that would end the process.
        set_result_text(owner->interp_, "");
        Tcl_BackgroundException(owner->interp_, TCL_ERROR);
    }
}

Tk::TimerId Tk::after(int milliseconds, std::function<void()> fn) {
    const TimerId id = ++next_timer_;
    auto timer = std::make_unique<Timer>(Timer{this, id, nullptr, std::move(fn)});
    timer->token = Tcl_CreateTimerHandler(milliseconds, run_timer, timer.get());
    timers_.emplace(id, std::move(timer));
    return id;
}

Tk::TimerId Tk::at_idle(std::function<void()> fn) {
    const TimerId id = ++next_timer_;
    auto timer = std::make_unique<Timer>(Timer{this, id, nullptr, std::move(fn)});
    Tcl_DoWhenIdle(run_timer, timer.get());
    timers_.emplace(id, std::move(timer));
    return id;
}

void Tk::cancel(TimerId timer) {
    auto found = timers_.find(timer);
    if (found == timers_.end()) return;
    found->second->cancel();
    timers_.erase(found);
}

void Tk::set_var(const std::string& name, const Arg& value) {
    if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.obj().get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError(result_text(interp_));
}

std::string Tk::get_var(const std::string& name) {
    Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!value) throw TclError(result_text(interp_));
    return obj_text(value);
}

void Tk::unset_var(const std::string& name) { Tcl_UnsetVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY); }

std::string Tk::fresh_var() { return "kestrune_v" + std::to_string(++next_name_); }

std::string Tk::child(const std::string& parent) {
    // Counted per parent, so a dialog built again names its widgets as before: the toolkit keeps
    // every distinct window name for the life of the process, and names fresh at each opening
    // grew the process by every widget of every dialog, each time. Paths stay unique all the
    // same: the children of "." keep counting, so no parent comes back once it is gone.
    if (child_counts_.size() >= sweep_at_) {
        std::erase_if(child_counts_, [this](const auto& entry) {
            return entry.first != "." && call_text({"winfo", "exists", entry.first}) != "1";
        });
        sweep_at_ = 2 * child_counts_.size() + 64;
    }
    const std::string name = "w" + std::to_string(++child_counts_[parent]);
    return parent == "." ? "." + name : parent + "." + name;
}

std::string Tk::photo(const Rgba& image) {
    const std::string name = call_text({"image", "create", "photo", "-width", image.width, "-height", image.height});
    Tk_PhotoHandle handle = Tk_FindPhoto(interp_, name.c_str());
    if (!handle) throw TclError("photo image " + name + " vanished");
    Tk_PhotoImageBlock block{};
    block.pixelPtr = const_cast<unsigned char*>(image.pixels.data());
    block.width = image.width;
    block.height = image.height;
    block.pitch = image.width * 4;
    block.pixelSize = 4;
    block.offset[0] = 0;
    block.offset[1] = 1;
    block.offset[2] = 2;
    block.offset[3] = 3;
    if (Tk_PhotoPutBlock(interp_, handle, &block, 0, 0, image.width, image.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
        throw TclError(result_text(interp_));
    return name;
}

bool Tk::root_exists() { return interp_ && Tk_MainWindow(interp_) != nullptr; }

bool Tk::pump() { return Tcl_DoOneEvent(TCL_DONT_WAIT) != 0; }

void Tk::main_loop() {
    while (root_exists()) Tcl_DoOneEvent(0);
}

struct Wake::Event {
    Tcl_Event header;  // first, as Tcl requires
    Wake* wake;
};

Wake::Wake(Tk& tk, std::function<void()> fn) : tk_(tk), thread_(Tcl_GetCurrentThread()), fn_(std::move(fn)) {
    Tcl_CreateEventSource(setup, check, this);
}

Wake::~Wake() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // No request marks anything once stopped_ is set, so no run can be queued after this.
    Tcl_DeleteEventSource(setup, check, this);
    Tcl_DeleteEvents(is_mine, this);
}

void Wake::request() {
    std::lock_guard lock(mutex_);
    if (pending_ || stopped_) return;
    pending_ = true;
    // Only the notifier's wake-up: it takes a mutex the UI thread made and allocates nothing.
    Tcl_ThreadAlert(static_cast<Tcl_ThreadId>(thread_));
}

bool Wake::requested() {
    std::lock_guard lock(mutex_);
    return pending_ && !queued_ && !stopped_;
}

void Wake::setup(void* data, int) {
    // A request that came before this pass must not wait behind the notifier's sleep.
    if (!static_cast<Wake*>(data)->requested()) return;
    Tcl_Time now{0, 0};
    Tcl_SetMaxBlockTime(&now);
}

void Wake::check(void* data, int) {
    auto* wake = static_cast<Wake*>(data);
    if (!wake->requested()) return;
    wake->queued_ = true;
    auto* event = static_cast<Event*>(static_cast<void*>(Tcl_Alloc(sizeof(Event))));
    event->header.proc = run;
    event->header.nextPtr = nullptr;
    event->wake = wake;
    Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
}

int Wake::run(Tcl_Event* header, int flags) {
    // Left queued for a full event pass: a run inside `update idletasks` could re-enter the
    // caller (a constructor laying out its widgets).
    if (!(flags & TCL_FILE_EVENTS)) return 0;
    Wake* wake = reinterpret_cast<Event*>(header)->wake;
    wake->queued_ = false;
    {
        std::lock_guard lock(wake->mutex_);
        wake->pending_ = false;
    }
    try {
        wake->fn_();
    } catch (const std::exception& error) {
        // As a timer's failure: reported by the interpreter, never thrown through Tcl's C frames.
        set_result_text(wake->tk_.interp(), error.what());
        Tcl_BackgroundException(wake->tk_.interp(), TCL_ERROR);
    } catch (...) {
        set_result_text(wake->tk_.interp(), "");
        Tcl_BackgroundException(wake->tk_.interp(), TCL_ERROR);
    }
    return 1;
}

int Wake::is_mine(Tcl_Event* header, void* wake) {
    return header->proc == run && reinterpret_cast<Event*>(header)->wake == wake;
}

}  // namespace kestrune::ui
