#include "ui/access_log_view.hpp"

#include <atomic>

#include "core/routing.hpp"
#include "ui/access_log_rules.hpp"
#include "ui/theme.hpp"

namespace kestrune::ui {

namespace {

std::string make(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options) {
    const std::string path = tk.child(parent);
    std::vector<Arg> words{kind, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
    return path;
}

void place(Tk& tk, const char* manager, const std::string& path, std::vector<Arg> options) {
    std::vector<Arg> words{manager, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
}

// Names of the view's toolkit variables: one set per view, so two views never share state.
std::string variable_name(const char* what) {
    static std::atomic<unsigned long> next{0};
    return "kestrune_access_log" + std::to_string(++next) + "_" + what;
}

int line_of(const std::string& index) { return std::stoi(index.substr(0, index.find('.'))); }

}  // namespace

AccessLogView::AccessLogView(Tk& tk, const std::string& parent, AccessLog& records, bool mac)
    : keyword(variable_name("keyword")),
      auto_refresh(variable_name("auto_refresh")),
      auto_scroll(variable_name("auto_scroll")),
      tk_(tk),
      records_(records) {
    tk.set_var(keyword, "");
    tk.set_var(auto_refresh, 1);
    tk.set_var(auto_scroll, 1);

    frame = make(tk, "ttk::frame", parent, {});

    const std::string controls = make(tk, "ttk::frame", frame, {});
    place(tk, "pack", controls, {"-fill", "x", "-pady", list({0, 6})});
    place(tk, "pack", make(tk, "ttk::label", controls, {"-text", "筛选"}), {"-side", "left", "-padx", list({0, 5})});
    std::vector<Arg> routes;
    for (const auto route : ROUTES) routes.emplace_back(route);
    filter_box = make(tk, "ttk::combobox", controls,
                      {"-textvariable", keyword, "-values", list(routes), "-width", 18, "-style", "Route.TCombobox"});
    place(tk, "pack", filter_box, {"-side", "left", "-fill", "x", "-expand", 1});
    const std::string empty_keyword = callback([this] { tk_.set_var(keyword, ""); });
    tk.call({"bind", filter_box, "<Escape>", empty_keyword});
    place(tk, "pack", make(tk, "ttk::button", controls, {"-text", "×", "-width", 2, "-command", empty_keyword}),
          {"-side", "left"});
    place(tk, "pack",
          make(tk, "ttk::button", controls, {"-text", "复制", "-width", 5, "-command", callback([this] { copy(); })}),
          {"-side", "left", "-padx", list({8, 4})});
    place(tk, "pack",
          make(tk, "ttk::button", controls, {"-text", "清空", "-width", 5, "-command", callback([this] { clear(); })}),
          {"-side", "left", "-padx", list({0, 8})});
    place(tk, "pack",
          make(tk, "ttk::checkbutton", controls,
               {"-text", "自动刷新", "-variable", auto_refresh, "-style", "LogSwitch.TCheckbutton", "-command",
                callback([this] { refresh(); })}),
          {"-side", "left", "-padx", list({0, 8})});
    place(tk, "pack",
          make(tk, "ttk::checkbutton", controls,
               {"-text", "自动滚动到末尾", "-variable", auto_scroll, "-style", "LogSwitch.TCheckbutton", "-command",
                callback([this] { scroll_to_end(); })}),
          {"-side", "left"});

    const std::string listing = make(tk, "ttk::frame", frame, {});
    place(tk, "pack", listing, {"-fill", "both", "-expand", 1});
    tk.call({"grid", "rowconfigure", listing, 0, "-weight", 1});
    tk.call({"grid", "columnconfigure", listing, 0, "-weight", 1});
    text = make(tk, "text", listing,
                {"-wrap", "none", "-state", "disabled", "-font", "TkFixedFont", "-background", WHITE, "-foreground",
                 INK, "-padx", 8, "-pady", 6, "-borderwidth", 0, "-highlightthickness", 1, "-highlightbackground",
                 BORDER});
    const std::string vertical = tk.child(listing);
    const std::string horizontal = tk.child(listing);
    tk.call({"ttk::scrollbar", vertical, "-orient", "vertical", "-command", list({text, "yview"})});
    tk.call({"ttk::scrollbar", horizontal, "-orient", "horizontal", "-command", list({text, "xview"})});
    tk.call({text, "configure", "-yscrollcommand", list({vertical, "set"}), "-xscrollcommand",
             list({horizontal, "set"})});
    place(tk, "grid", text, {"-row", 0, "-column", 0, "-sticky", "nsew"});
    place(tk, "grid", vertical, {"-row", 0, "-column", 1, "-sticky", "ns"});
    place(tk, "grid", horizontal, {"-row", 1, "-column", 0, "-sticky", "ew"});
    // Our own command name followed by break: the key never reaches the text class's binding.
    const std::string select = callback([this] { select_all(); }) + "\nbreak";
    // Command is the Mac's own modifier; elsewhere the toolkit maps it to Alt.
    for (const char* key : {"<Control-a>", "<Control-A>"}) tk.call({"bind", text, key, select});
    if (mac)
        for (const char* key : {"<Command-a>", "<Command-A>"}) tk.call({"bind", text, key, select});

    place(tk, "pack",
          make(tk, "ttk::label", frame, {"-text", "可下拉选择路由，也可输入域名或 IP · 本机内存保留最近 500 条"}),
          {"-anchor", "w", "-pady", list({5, 0})});

    tk.call({"trace", "add", "variable", keyword, "write", callback([this] { filter_changed(); })});
}

AccessLogView::~AccessLogView() {
    for (const auto* name : {&keyword, &auto_refresh, &auto_scroll}) {
        try {
            tk_.call({"unset", "-nocomplain", *name});  // its trace goes with it
        } catch (const TclError&) {
        }
    }
    for (const auto& name : commands_) tk_.forget(name);
}

std::string AccessLogView::callback(std::function<void()> fn) {
    commands_.push_back(tk_.callback(std::move(fn)));
    return commands_.back();
}

bool AccessLogView::flag(const std::string& variable) { return tk_.get_var(variable) == "1"; }

void AccessLogView::refresh() {
    if (!flag(auto_refresh)) return;
    if (auto copy = records_.snapshot_if_changed(seen_)) snapshot = std::move(*copy);
    // Nothing arrived, nothing was cleared and the filter is the same: the listing is current.
    else if (tk_.get_var(keyword) == rendered_filter_) return;
    render();
}

void AccessLogView::filter_changed() { render(true); }

void AccessLogView::render(bool reset_view) {
    const std::string filter_text = tk_.get_var(keyword);
    std::vector<std::string> rows = filtered_rows(snapshot, log_filter(filter_text));
    const RenderPlan plan = plan_render(shown, rows, reset_view);
    rendered_filter_ = filter_text;
    if (plan.unchanged) return;

    const int top = line_of(tk_.call_text({text, "index", "@0,0"}));
    tk_.call({text, "configure", "-state", "normal"});
    if (plan.retained == 0) tk_.call({text, "delete", "1.0", "end"});
    else if (plan.removed > 0) tk_.call({text, "delete", "1.0", std::to_string(plan.removed + 1) + ".0"});
    std::string appended;
    for (std::size_t i = plan.retained; i < rows.size(); ++i) appended.append(rows[i]).push_back('\n');
    if (!appended.empty()) tk_.call({text, "insert", "end", appended});
    tk_.call({text, "configure", "-state", "disabled"});
    shown = std::move(rows);

    if (flag(auto_scroll)) scroll_to_end();
    else tk_.call({text, "yview", std::to_string(kept_top_line(plan, top)) + ".0"});
}

void AccessLogView::scroll_to_end() {
    if (flag(auto_scroll)) tk_.call({text, "see", "end"});
}

void AccessLogView::select_all() {
    tk_.call({text, "tag", "add", "sel", "1.0", "end - 1 chars"});
}

void AccessLogView::copy() {
    std::string value;
    if (!items(tk_.call({text, "tag", "ranges", "sel"})).empty()) {
        value = tk_.call_text({text, "get", "sel.first", "sel.last"});
    } else {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (i > 0) value.push_back('\n');
            value.append(shown[i]);
        }
    }
    if (value.empty()) return;
    tk_.call({"clipboard", "clear", "-displayof", text});
    tk_.call({"clipboard", "append", "-displayof", text, "--", value});
}

void AccessLogView::clear() {
    records_.clear();
    snapshot.clear();
    render();
}

}  // namespace kestrune::ui
