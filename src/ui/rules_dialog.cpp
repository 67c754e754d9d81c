#include "ui/rules_dialog.hpp"

#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "ui/theme.hpp"

namespace kestrune::ui {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : "\n") + name;
    return text;
}

void error_box(Tk& tk, const std::string& parent, const char* title, const std::string& text) {
    tk.message_box({"-parent", parent, "-type", "ok", "-icon", "error", "-title", title, "-message", text});
}

}  // namespace

RulesDialog::RulesDialog(Tk& tk, const RoutingPort& port, Save save)
    : Dialog(tk), port_(port), save_(std::move(save)) {}

void RulesDialog::build(const std::string& top) {
    dialog = top;
    routing_ = port_.routing().value_or(Routing());

    const std::string content = make(tk, "ttk::frame", dialog, {"-padding", 16});
    pack(tk, content, {"-fill", "both", "-expand", 1});
    pack(tk, make(tk, "ttk::label", content, {"-text", "每行填写一个域名，规则同时匹配其子域名。拦截优先于直连。"}),
         {"-anchor", "w"});
    auto field = [&](const char* caption, const std::vector<std::string>& names) {
        pack(tk, make(tk, "ttk::label", content, {"-text", caption}), {"-anchor", "w", "-pady", list({10, 2})});
        const std::string text = make(tk, "text", content,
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
        pack(tk, text, {"-fill", "both", "-expand", 1});
        tk.call({text, "insert", "1.0", joined(names)});
        return text;
    };
    direct_text = field("指定域名直连", routing_.direct());
    block_text = field("拦截域名", routing_.block());
    save_button = make(tk, "ttk::button", content, {"-text", "保存", "-command", scope.callback([this] { save(); })});
    pack(tk, save_button, {"-anchor", "e", "-pady", list({12, 0})});
}

// A grab needs a window that shows; the window manager may take a moment to map it.
void RulesDialog::grab_when_viewable() {
    if (!is_open()) return;
    if (tk.call_text({"winfo", "viewable", dialog}) == "1") {
        tk.call({"grab", "set", dialog});
        return;
    }
    scope.later(10, [this] { grab_when_viewable(); });
}

void RulesDialog::save() {
    Json data = Json::object();
    data["mode"] = routing_.mode();
    data["direct"] = domain_lines(tk.call_text({direct_text, "get", "1.0", "end-1c"}));
    data["block"] = domain_lines(tk.call_text({block_text, "get", "1.0", "end-1c"}));
    std::optional<Routing> candidate;
    try {
        candidate = Routing::from_data(data);
    } catch (const ValueError& refused) {
        error_box(tk, dialog, "域名规则", refused.what());
        return;
    }
    if (save_(*candidate, dialog)) close();
}

}  // namespace kestrune::ui
