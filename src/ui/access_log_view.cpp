#include "ui/access_log_view.hpp"

#include "core/routing.hpp"
#include "ui/access_log_rules.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kestrune::ui {

namespace {

// Tk text indices read "line.column", so "12.0" gives 12.
int line_of(const std::string& index) { return std::stoi(index.substr(0, index.find('.'))); }

}  // namespace

AccessLogView::AccessLogView(Scope& scope, const std::string& parent, AccessLog& records, bool mac, const Scale& scale)
    : keyword(scope.variable("")),
      auto_refresh(scope.variable(1)),
      auto_scroll(scope.variable(1)),
      tk_(scope.tk),
      records_(records) {
    Tk& tk = tk_;
    const auto callback = [&scope](std::function<void()> fn) { return scope.callback(std::move(fn)); };

    frame = make(tk, "ttk::frame", parent, {});

    const std::string controls = make(tk, "ttk::frame", frame, {});
    pack(tk, controls, {"-fill", "x", "-pady", scale.pair(0, 6)});
    // The footer is placed before the listing, at the bottom: the listing scrolls, the footer
    // keeps its line at any height.
    pack(tk,
         make(tk, "ttk::label", frame,
              {"-text",
               "可下拉选择路由，也可输入域名或 IP · 本机内存保留最近 " + std::to_string(AccessLog::CAPACITY) + " 条"}),
         {"-side", "bottom", "-anchor", "w", "-pady", scale.pair(5, 0)});
    pack(tk, make(tk, "ttk::label", controls, {"-text", "筛选"}), {"-side", "left", "-padx", scale.pair(0, 5)});
    std::vector<Arg> routes;
    for (const auto route : ROUTES) routes.emplace_back(route);
    filter_box = make(tk, "ttk::combobox", controls,
                      {"-textvariable", keyword, "-values", list(routes), "-width", 18, "-style", "Route.TCombobox",
                       "-font", font(10)});
    pack(tk, filter_box, {"-side", "left", "-fill", "both", "-expand", 1});
    const std::string empty_keyword = callback([this] { tk_.set_var(keyword, ""); });
    // Escape empties a filter that holds text; on an empty one it closes the dialog as usual.
    tk.call({"bind", filter_box, "<Escape>", callback([this] {
                 if (tk_.get_var(keyword).empty()) return;
                 tk_.set_var(keyword, "");
                 throw StopBinding{};
             })});
    pack(tk,
         make(tk, "ttk::button", controls,
              {"-text", "×", "-width", 2, "-style", "Action.TButton", "-command", empty_keyword}),
         {"-side", "left"});
    pack(tk,
         make(tk, "ttk::button", controls,
              {"-text", "复制", "-width", 5, "-style", "Action.TButton", "-command", callback([this] { copy(); })}),
         {"-side", "left", "-padx", scale.pair(8, 4)});
    pack(tk,
         make(tk, "ttk::button", controls,
              {"-text", "清空", "-width", 5, "-style", "Action.TButton", "-command", callback([this] { clear(); })}),
         {"-side", "left", "-padx", scale.pair(0, 8)});
    pack(tk,
         make(tk, "ttk::checkbutton", controls,
              {"-text", "自动刷新", "-variable", auto_refresh, "-style", "LogSwitch.TCheckbutton", "-command",
               callback([this] { refresh(); })}),
         {"-side", "left", "-padx", scale.pair(0, 8)});
    pack(tk,
         make(tk, "ttk::checkbutton", controls,
              {"-text", "自动滚动到末尾", "-variable", auto_scroll, "-style", "LogSwitch.TCheckbutton", "-command",
               callback([this] { scroll_to_end(); })}),
         {"-side", "left"});

    const ScrolledText listing = scrolled_text(
        tk, frame,
        {"-state", "disabled", "-font", "TkFixedFont", "-background", WHITE, "-foreground", INK, "-padx", scale(8),
         "-pady", scale(6), "-borderwidth", 0, "-highlightthickness", 1, "-highlightbackground", BORDER},
        true);
    text = listing.text;
    pack(tk, listing.frame, {"-fill", "both", "-expand", 1});
    // A listing that shrinks (the summary above it grew) still shows its end.
    tk.call({"bind", text, "<Configure>", callback([this] { scroll_to_end(); })});
    read_only_keys(tk, text, mac, focus_ring(scale), BORDER);
    // Our own command name followed by break: the key never reaches the text class's binding.
    const std::string select = callback([this] { select_all(); }) + "\nbreak";
    // Command is the Mac's own modifier; elsewhere the toolkit maps it to Alt.
    for (const char* key : {"<Control-a>", "<Control-A>"}) tk.call({"bind", text, key, select});
    if (mac)
        for (const char* key : {"<Command-a>", "<Command-A>"}) tk.call({"bind", text, key, select});

    tk.call({"trace", "add", "variable", keyword, "write", callback([this] { filter_changed(); })});
}

bool AccessLogView::flag(const std::string& variable) { return tk_.get_var(variable) == "1"; }

void AccessLogView::refresh() {
    // While automatic refresh is off the ring is not read and seen_ stays put, so ticking the box,
    // which runs refresh, picks up what changed in between.
    if (!flag(auto_refresh)) return;
    if (auto copy = records_.snapshot_if_changed(seen_)) snapshot = std::move(*copy);
    // Nothing arrived, nothing was cleared and the filter is the same: the listing is current.
    else if (tk_.get_var(keyword) == rendered_filter_) return;
    render();
}

// The reset rules out reusing lines, so a changed filter rewrites the listing unless the rows come
// out identical.
void AccessLogView::filter_changed() { render(true); }

void AccessLogView::render(bool reset_view) {
    const std::string filter_text = tk_.get_var(keyword);
    std::vector<std::string> rows = filtered_rows(snapshot, log_filter(filter_text));
    const RenderPlan plan = plan_render(shown, rows, reset_view);
    // Recorded even when the rows turn out equal; otherwise each later refresh would take the
    // filter for a new one and render again.
    rendered_filter_ = filter_text;
    if (plan.unchanged) return;

    const bool follow_end = flag(auto_scroll);
    // Only a view that stays put needs its first visible line (asking makes Tk lay lines out).
    const int top = follow_end ? 1 : line_of(tk_.call_text({text, "index", "@0,0"}));
    // A disabled Tk text widget ignores inserts and deletes from code as well, so it is opened for
    // the edit and closed again afterwards.
    tk_.call({text, "configure", "-state", "normal"});
    if (plan.retained == 0) tk_.call({text, "delete", "1.0", "end"});
    else if (plan.removed > 0) tk_.call({text, "delete", "1.0", std::to_string(plan.removed + 1) + ".0"});
    // Each row ends in a newline, so row i sits on line i + 1; the line arithmetic for deleting
    // and scrolling relies on this.
    std::string appended;
    for (std::size_t i = plan.retained; i < rows.size(); ++i) appended.append(rows[i]).push_back('\n');
    if (!appended.empty()) tk_.call({text, "insert", "end", appended});
    tk_.call({text, "configure", "-state", "disabled"});
    // Moves rows away, so it has to follow the last use of them.
    shown = std::move(rows);

    if (follow_end) scroll_to_end();
    else tk_.call({text, "yview", std::to_string(kept_top_line(plan, top)) + ".0"});
}

void AccessLogView::scroll_to_end() {
    if (flag(auto_scroll)) tk_.call({text, "yview", "moveto", 1.0});
}

// Tk keeps a newline of its own at the end of the text; stopping one character short leaves it out
// of the selection.
void AccessLogView::select_all() { tk_.call({text, "tag", "add", "sel", "1.0", "end - 1 chars"}); }

void AccessLogView::copy() {
    std::string value;
    // A selection is copied as it stands. Without one, the filtered lines on show are joined with
    // newlines, with none after the last.
    if (!items(tk_.call({text, "tag", "ranges", "sel"})).empty()) {
        value = tk_.call_text({text, "get", "sel.first", "sel.last"});
    } else {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (i > 0) value.push_back('\n');
            value.append(shown[i]);
        }
    }
    // Nothing to copy leaves the clipboard's present content alone.
    if (value.empty()) return;
    tk_.call({"clipboard", "clear", "-displayof", text});
    // The -- keeps a value that starts with a dash from being read as an option.
    tk_.call({"clipboard", "append", "-displayof", text, "--", value});
}

void AccessLogView::clear() {
    records_.clear();
    // Emptied here too, so that render clears the listing at once, even with automatic refresh
    // off.
    snapshot.clear();
    render();
}

}  // namespace kestrune::ui
