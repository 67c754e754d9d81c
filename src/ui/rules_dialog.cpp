#include "ui/rules_dialog.hpp"

#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "ui/theme.hpp"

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

std::optional<int> refused_line(std::string_view text) {
    std::size_t entries = 0;
    std::optional<int> not_domain;
    int line = 0;
    for (std::size_t start = 0; start <= text.size(); ++line) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        for (const std::string& entry : domain_lines(text.substr(start, end - start))) {
            if (++entries > MAX_DOMAINS) return line + 1;
            if (!not_domain) {
                try {
                    domains(Json::array({entry}));
                } catch (const ValueError&) {
                    not_domain = line + 1;
                }
            }
        }
        start = end + 1;
    }
    return not_domain;
}

RulesDialog::RulesDialog(Tk& tk, const PreferencesPort& port, Scale scale, bool mac, Save save)
    : Dialog(tk, scale, mac), port_(port), save_(std::move(save)) {}

void RulesDialog::build(const std::string& top) {
    dialog = top;
    routing_ = port_.get(ROUTING_PREFERENCE).value_or(Routing());

    // A grid, so that a dialog made smaller takes the room from the two fields alike, which
    // scroll, and never from the captions or the buttons.
    const std::string content = make(tk, "ttk::frame", dialog, {"-padding", scale(16)});
    pack(tk, content, {"-fill", "both", "-expand", 1});
    tk.call({"grid", "columnconfigure", content, 0, "-weight", 1});
    int row = 0;
    const auto place = [&](const std::string& widget, std::vector<Arg> options) {
        options.insert(options.begin(), {"-row", row++, "-column", 0});
        grid(tk, widget, std::move(options));
    };
    place(make(tk, "ttk::label", content, {"-text", "每行填写一个域名，规则同时匹配其子域名。拦截优先于直连。"}),
          {"-sticky", "w"});
    auto field = [&](const char* caption, const std::vector<std::string>& names) {
        place(make(tk, "ttk::label", content, {"-text", caption}), {"-sticky", "w", "-pady", scale.pair(10, 2)});
        const std::string text = make(tk, "text", content,
                                      {"-width", 54, "-height", 5, "-wrap", "none", "-font", font(10), "-foreground",
                                       INK, "-background", WHITE, "-relief", "flat", "-borderwidth", 0,
                                       // The light border of the other fields, teal with the keyboard.
                                       "-highlightthickness", focus_ring(scale), "-highlightbackground", BORDER,
                                       "-highlightcolor", TEAL, "-padx", scale(4), "-pady", scale(3), "-undo", 1});
        tk.call({"grid", "rowconfigure", content, row, "-weight", 1});
        place(text, {"-sticky", "nsew"});
        tk.call({text, "insert", "1.0", joined(names)});
        return text;
    };
    direct_text = field("指定域名直连", routing_.direct());
    block_text = field("拦截域名", routing_.block());
    const std::string actions = make(tk, "ttk::frame", content);
    place(actions, {"-sticky", "e", "-pady", scale.pair(12, 0)});
    save_button = make(tk, "ttk::button", actions,
                       {"-text", "保存", "-style", "Action.TButton", "-command", scope.callback([this] { save(); })});
    pack(tk, save_button, {"-side", "right"});
    // A deliberate way out that keeps nothing, as the window's close did before it asked.
    cancel_button =
        make(tk, "ttk::button", actions,
             {"-text", "取消", "-style", "Action.TButton", "-command", scope.callback([this] { close(); })});
    pack(tk, cancel_button, {"-side", "right", "-padx", scale.pair(0, 8)});
    opened_direct_ = joined(routing_.direct());
    opened_block_ = joined(routing_.block());
}

bool RulesDialog::changed() {
    return tk.call_text({direct_text, "get", "1.0", "end-1c"}) != opened_direct_ ||
           tk.call_text({block_text, "get", "1.0", "end-1c"}) != opened_block_;
}

void RulesDialog::escape() {
    if (!is_open()) return;
    if (changed()) {
        // Keeping the typed domains is the answer Return gives.
        const std::string answer = tk.message_box({"-parent", dialog, "-type", "yesno", "-default", "no", "-icon",
                                                   "question", "-title", "域名规则", "-message", DISCARD_QUESTION});
        if (answer != "yes") return;
    }
    close();
}

void RulesDialog::point_at(const std::string& text, int line) {
    const std::string start = std::to_string(line) + ".0";
    tk.call({text, "tag", "remove", "sel", "1.0", "end"});
    tk.call({text, "tag", "add", "sel", start, start + " lineend"});
    tk.call({text, "mark", "set", "insert", start});
    tk.call({text, "see", start});
    tk.call({"focus", text});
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
        // The lists are checked in this order: the first refused one holds the wrong line.
        std::optional<std::pair<std::string, int>> wrong;
        for (const std::string& field : {direct_text, block_text}) {
            if (auto line = refused_line(tk.call_text({field, "get", "1.0", "end-1c"}))) {
                wrong.emplace(field, *line);
                break;
            }
        }
        if (wrong) point_at(wrong->first, wrong->second);
        error_box(tk, dialog, "域名规则", refused.what());
        // The box had the keyboard; the person goes back to the line to mend.
        if (wrong && is_open()) point_at(wrong->first, wrong->second);
        return;
    }
    if (save_(*candidate, dialog)) close();
}

}  // namespace kestrune::ui
