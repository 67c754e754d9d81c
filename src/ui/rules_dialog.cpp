/*
 * Edits the direct and blocked domain lists in a modal dialog and applies routing changes for the
 * main window. The dialog works on a copy of the current routing, one domain per line, and its
 * save builds a new Routing from the two fields and the copied mode. That save and the mode
 * selector both end in Window::save_rules, which stores the routing through the connection and
 * reports a failure in a box over the calling window. A dialog save leaves a running connection as
 * it is, while a mode change on a live connection starts a switch.
 */
#include "ui/rules_dialog.hpp"

#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

// The line break goes in front of a name once there is text, so {"a.com", "b.org"} becomes two
// lines with no trailing break, and an empty list leaves the field empty.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : "\n") + name;
    return text;
}

void error_box(Tk& tk, const std::string& parent, const char* title, const std::string& text) {
    tk.message_box({"-parent", parent, "-type", "ok", "-icon", "error", "-title", title, "-message", text});
}

}  // namespace

// An unreadable routing opens the dialog on a default Routing. scope_ is built from tk_, so tk_
// has to stay declared before it in the class.
RulesDialog::RulesDialog(Window& window)
    : window_(window), tk_(window.root), routing_(window.connection.routing().value_or(Routing())), scope_(tk_) {
    dialog = scope_.open({"", "域名规则", "", 0, 0, "."});

    const std::string content = make(tk_, "ttk::frame", dialog, {"-padding", 16});
    pack(tk_, content, {"-fill", "both", "-expand", 1});
    pack(tk_, make(tk_, "ttk::label", content, {"-text", "每行填写一个域名，规则同时匹配其子域名。拦截优先于直连。"}),
         {"-anchor", "w"});
    auto field = [&](const char* caption, const std::vector<std::string>& names) {
        pack(tk_, make(tk_, "ttk::label", content, {"-text", caption}), {"-anchor", "w", "-pady", list({10, 2})});
        const std::string text = make(tk_, "text", content,
                                      {"-width",
                                       54,
                                       "-height",
                                       5,
                                       "-wrap",
                                       "none",
                                       "-font",
                                       font(10),
                                       "-foreground",
                                       INK,
                                       "-relief",
                                       "solid",
                                       "-borderwidth",
                                       1,
                                       "-highlightthickness",
                                       0,
                                       "-padx",
                                       4,
                                       "-pady",
                                       3,
                                       "-undo",
                                       1});
        pack(tk_, text, {"-fill", "both", "-expand", 1});
        tk_.call({text, "insert", "1.0", joined(names)});
        return text;
    };
    direct_text = field("指定域名直连", routing_.direct());
    block_text = field("拦截域名", routing_.block());
    save_button = make(tk_, "ttk::button", content, {"-text", "保存", "-command", scope_.callback([this] { save(); })});
    pack(tk_, save_button, {"-anchor", "e", "-pady", list({12, 0})});

    tk_.call({"focus", direct_text});
    grab_when_viewable();
}

RulesDialog::~RulesDialog() { scope_.close(); }

bool RulesDialog::exists() { return scope_.is_open(); }

void RulesDialog::raise() { scope_.raise(); }

// A grab needs a window that shows; the window manager may take a moment to map it.
void RulesDialog::grab_when_viewable() {
    // The dialog may have been closed between two tries; that ends the retries.
    if (!exists()) return;
    if (tk_.call_text({"winfo", "viewable", dialog}) == "1") {
        tk_.call({"grab", "set", dialog});
        return;
    }
    scope_.later(10, [this] { grab_when_viewable(); });
}

void RulesDialog::save() {
    Json data = Json::object();
    data["mode"] = routing_.mode();
    // A Tk text widget ends with a newline of its own; "end-1c" leaves it out of the lines.
    data["direct"] = domain_lines(tk_.call_text({direct_text, "get", "1.0", "end-1c"}));
    data["block"] = domain_lines(tk_.call_text({block_text, "get", "1.0", "end-1c"}));
    std::optional<Routing> candidate;
    try {
        candidate = Routing::from_data(data);
    } catch (const ValueError& refused) {
        // The dialog stays open with the typed text, so the refused entry can be corrected.
        error_box(tk_, dialog, "域名规则", refused.what());
        return;
    }
    // A failed write also keeps the dialog and its text. Closing happens inside the save button's
    // own command, so nothing may follow it here that needs the widgets.
    if (window_.save_rules(*candidate, dialog)) scope_.close();
}

// The window's side of routing: the mode selector, the save, and the dialog.

bool Window::save_rules(const Routing& routing, const std::string& parent) {
    try {
        connection.save_routing(routing);
    } catch (const std::exception&) {
        error_box(root, parent, "路由设置", "无法保存路由设置。");
        return false;
    }
    root.set_var(routing_hint, connected || busy ? "已保存，重新连接后生效。" : "已保存，下次连接生效。");
    return true;
}

void Window::select_mode() {
    const std::optional<Routing> current = connection.routing();
    const Routing previous = current.value_or(Routing());
    const Arg previous_label(mode_label(previous.mode()));
    const std::string_view key = mode_for_label(root.get_var(mode));
    // The selector already shows the new label by now, so each refusal has to put the previous one
    // back.
    if (busy || closing || key.empty()) {
        root.set_var(mode, previous_label);
        return;
    }
    // Only the mode changes; both domain lists are carried over, since the save replaces the whole
    // routing.
    const Routing candidate(std::string(key), previous.direct(), previous.block());
    // Without a readable routing there is nothing to compare with: even the shown mode is saved.
    if (current && candidate == *current) return;
    if (!save_rules(candidate, ".")) {
        root.set_var(mode, previous_label);
        return;
    }
    // A busy window has returned above, so the switch never starts over another action. The status
    // is set after start() and replaces any text written there.
    if (connected) {
        start("switch");
        root.set_var(status, "正在切换路由并重新连接…");
    }
}

void Window::open_rules() {
    if (rules_window && rules_window->exists()) return rules_window->raise();
    // The old dialog goes first: assigning the new one directly would construct it while the
    // closed one still existed.
    rules_window.reset();
    rules_window = std::make_unique<RulesDialog>(*this);
}

}  // namespace kestrune::ui
