#include "ui/selectable_text.hpp"

#include <algorithm>
#include <memory>

#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kestrune::ui {

namespace {

// The toolkit's double click stops at a hyphen and at punctuation; a pairing code or a page
// address is one word to the person copying it. A double click on a space selects nothing.
void select_run(Tk& tk, const std::string& text, const std::string& x, const std::string& y) {
    const std::string at = tk.call_text({text, "index", "@" + x + "," + y});
    const Arg space("[[:space:]]");
    tk.call({text, "tag", "remove", "sel", "1.0", "end"});
    if (tk.call_text({text, "search", "-regexp", "--", space, at, at + " +1c"}) == at) return;
    const std::string before =
        tk.call_text({text, "search", "-backwards", "-regexp", "--", space, at, at + " linestart"});
    const std::string after = tk.call_text({text, "search", "-regexp", "--", space, at, at + " lineend"});
    const std::string first = before.empty() ? at + " linestart" : before + " +1c";
    const std::string last = after.empty() ? at + " lineend" : after;
    tk.call({text, "tag", "add", "sel", first, last});
}

}  // namespace

SelectableText selectable_text(Tk& tk, const std::string& parent, const std::string& variable, const char* style,
                               int wraplength, int min_lines, bool mac, int ring,
                               std::function<void(const std::string&)> on_change) {
    const Obj font = tk.call({"ttk::style", "lookup", style, "-font"});
    const Obj foreground = tk.call({"ttk::style", "lookup", style, "-foreground"});
    const Obj background = tk.call({"ttk::style", "lookup", style, "-background"});

    SelectableText made;
    made.frame = tk.child(parent);
    tk.call({"frame", made.frame, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    // The frame keeps the size it is given; the text inside never asks for one of its own.
    tk.call({"pack", "propagate", made.frame, 0});
    made.text = tk.child(made.frame);
    tk.call({"text",
             made.text,
             "-font",
             font,
             "-foreground",
             foreground,
             "-background",
             background,
             "-borderwidth",
             0,
             "-highlightthickness",
             0,
             "-relief",
             "flat",
             "-padx",
             0,
             "-pady",
             0,
             "-wrap",
             "word",
             "-cursor",
             "xterm",
             "-insertwidth",
             0,
             "-selectborderwidth",
             0,
             "-selectbackground",
             "#cfe3f5",
             "-inactiveselectbackground",
             "#cfe3f5",
             "-selectforeground",
             foreground,
             "-height",
             1,
             "-width",
             1,
             "-state",
             "disabled"});
    tk.call({"pack", made.text, "-fill", "both", "-expand", 1});
    // The keyboard reaches it, to select and copy a code or an address without a mouse.
    read_only_keys(tk, made.text, mac, ring, tk.call_text({"ttk::style", "lookup", style, "-background"}).c_str());

    // A classic label, never shown, measures the text as a label would: it works out its size
    // at once when the variable changes, so the frame can follow in the same step.
    const std::string measure = tk.child(parent);
    tk.call({"label", measure, "-font", font, "-wraplength", wraplength, "-justify", "left", "-padx", 0, "-pady", 0,
             "-borderwidth", 0, "-highlightthickness", 0});

    const std::string text = made.text, frame = made.frame;
    const int least = min_lines * std::stoi(tk.call_text({"font", "metrics", font, "-linespace"}));
    // The frame asks for the designed width, so a window made wider never needs to stay so; its
    // height follows the lines at the width it is given.
    tk.call({frame, "configure", "-width", wraplength + 2 * ring});
    auto refresh = [&tk, variable, text, frame, measure, least, ring, on_change] {
        if (tk.call_text({"winfo", "exists", text}) != "1") return;
        const std::string value = tk.get_var(variable);
        tk.call({measure, "configure", "-text", value});
        tk.call({text, "configure", "-state", "normal"});
        tk.call({text, "delete", "1.0", "end"});
        tk.call({text, "insert", "1.0", value});
        tk.call({text, "configure", "-state", "disabled"});
        const int height = std::stoi(tk.call_text({"winfo", "reqheight", measure}));
        // The ring of the focus goes round the text, outside the label's own size.
        tk.call({frame, "configure", "-height", std::max(height, least) + 2 * ring});
        if (on_change) on_change(value);
    };
    refresh();
    const std::string on_write = tk.callback_words([refresh](const Tk::Words&) { refresh(); });
    tk.call({"trace", "add", "variable", variable, "write", on_write});
    // Given more or less room than it asked for, it measures its lines at that width.
    const std::string on_resize = tk.callback_words([&tk, measure, ring, refresh](const Tk::Words& size) {
        if (size.empty()) return;
        const int wrap = std::max(1, std::stoi(size[0]) - 2 * ring);
        if (tk.call_text({measure, "cget", "-wraplength"}) == std::to_string(wrap)) return;
        tk.call({measure, "configure", "-wraplength", wrap});
        refresh();
    });
    tk.call({"bind", frame, "<Configure>", list({on_resize, "%w"})});
    // Whoever removes the widget removes the trace and the command with it.
    const std::string on_double = tk.callback_words([&tk, text](const Tk::Words& at) {
        if (at.size() == 2) select_run(tk, text, at[0], at[1]);
    });
    auto self = std::make_shared<std::string>();
    *self = tk.callback_words([&tk, variable, on_write, on_double, on_resize, measure, self](const Tk::Words&) {
        tk.call({"trace", "remove", "variable", variable, "write", on_write});
        if (tk.call_text({"winfo", "exists", measure}) == "1") tk.call({"destroy", measure});
        tk.forget(on_write);
        tk.forget(on_double);
        tk.forget(on_resize);
        tk.forget(*self);
    });
    const std::string on_destroy = *self;
    tk.call({"bind", made.text, "<Destroy>", list({on_destroy})});

    tk.call({"bind", made.text, "<Double-ButtonPress-1>", list({on_double, "%x", "%y"}).text() + "\nbreak"});
    const std::string menu = made.text + ".menu";
    // In the card's palette, at the client's size, not the toolkit's grey.
    tk.call({"menu",
             menu,
             "-tearoff",
             0,
             "-background",
             WHITE,
             "-foreground",
             INK,
             "-activebackground",
             "#e9f2fa",
             "-activeforeground",
             INK,
             "-activeborderwidth",
             0,
             "-borderwidth",
             1,
             "-relief",
             "solid",
             "-font",
             ui::font(10)});
    tk.call({menu, "add", "command", "-label", "复制", "-command", list({"tk_textCopy", made.text})});
    tk.call({menu, "add", "command", "-label", "全选", "-command",
             list({made.text, "tag", "add", "sel", "1.0", "end -1c"})});
    const Obj popup = list({"tk_popup", menu, "%X", "%Y"});
    if (tk.call_text({"tk", "windowingsystem"}) == "aqua") {
        tk.call({"bind", made.text, "<ButtonPress-2>", popup});
        tk.call({"bind", made.text, "<Control-ButtonPress-1>", popup});
    } else {
        tk.call({"bind", made.text, "<ButtonPress-3>", popup});
    }
    return made;
}

}  // namespace kestrune::ui
