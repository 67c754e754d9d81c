#include "ui/node_dialog.hpp"

#include <utility>

#include "ui/dialog_list.hpp"
#include "ui/node_rows.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 200;
constexpr int MIN_COLUMN_WIDTH = 80;

struct Tag {
    const char* name;
    const char* colour;
};
constexpr Tag TAGS[] = {{"fast", "#137457"}, {"fair", "#8c5b00"}, {"slow", "#aa342c"}};

// The picker's own texts; its notices are in node_rows.hpp.
constexpr std::string_view TITLE = dialog_entry(DialogKind::nodes).title;
constexpr std::string_view TEST_ALL = "测速全部";
constexpr std::string_view STOP_TEST = "停止测速";
constexpr std::string_view WAIT_FOR_ACTION = "请等待当前连接操作完成。";
constexpr std::string_view SAVE_FAILED = "无法保存节点选择。";

}  // namespace

void NodeResults::post(NodeResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
}

std::optional<NodeResult> NodeResults::take() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return std::nullopt;
    NodeResult result = std::move(results_.front());
    results_.pop_front();
    return result;
}

NodeDialog::NodeDialog(Tk& tk, NodesPort& port, const WindowState& window, Chosen chosen)
    : Dialog(tk, window.scale, window.mac), connection_(port), window_(window), chosen_(std::move(chosen)) {}

ToplevelForm NodeDialog::form() const {
    return {.title = std::string(TITLE), .width = 660, .height = 400, .min_width = 550, .min_height = 310};
}

void NodeDialog::build(const std::string& top) {
    // A test the closed picker stopped may still be ending its last measurement.
    if (worker_.joinable()) retired_.push_back(std::move(worker_));
    cancel = std::make_shared<CancelFlag>();
    testing = false;
    results_ = std::make_shared<NodeResults>();
    catalogue_ = std::make_shared<const std::vector<Node>>();
    dialog = top;

    const std::string content = make(tk, "ttk::frame", dialog, {"-padding", scale(16)});
    pack(tk, content, {"-fill", "both", "-expand", 1});
    pack(tk, make(tk, "ttk::label", content, {"-text", "延迟为 HTTPS 响应时间，每个节点测速最多下载 1 MiB。"}),
         {"-anchor", "w"});

    // The notice and the action row are placed first, from the bottom: the table scrolls, they
    // keep their room at any height.
    notice = scope.variable(node_notices::EMPTY);  // an empty catalogue is not a change
    pack(tk, make(tk, "ttk::label", content, {"-textvariable", notice}),
         {"-side", "bottom", "-anchor", "w", "-pady", scale.pair(8, 0)});
    const std::string actions = make(tk, "ttk::frame", content);
    pack(tk, actions, {"-side", "bottom", "-fill", "x"});
    use_button =
        make(tk, "ttk::button", actions,
             {"-text", "使用选中节点", "-style", "Action.TButton", "-command", scope.callback([this] { use(); })});
    pack(tk, use_button, {"-side", "left"});
    test_button = make(tk, "ttk::button", actions,
                       {"-text", TEST_ALL, "-style", "Action.TButton", "-command", scope.callback([this] { test(); })});
    pack(tk, test_button, {"-side", "left", "-padx", scale.pair(8, 0)});
    use_enabled_ = test_enabled_ = true;  // as made

    const TreeView listing = tree_view(tk, content,
                                       {{"name", "节点", scale(180), "w", true},
                                        {"endpoint", "地址", scale(185), "w", true},
                                        {"latency", "响应延迟", scale(100), "w", false},
                                        {"speed", "估算下载", scale(105), "w", false}},
                                       10, {"-selectmode", "browse"});
    table = listing.tree;
    for (const char* column : {"name", "endpoint", "latency", "speed"})
        tk.call({table, "column", column, "-minwidth", scale(MIN_COLUMN_WIDTH)});
    for (const auto& tag : TAGS) tk.call({table, "tag", "configure", tag.name, "-foreground", tag.colour});
    pack(tk, listing.frame, {"-fill", "both", "-expand", 1, "-pady", scale(10)});

    tk.call({"bind", table, "<<TreeviewSelect>>", scope.callback([this] { update_buttons(); })});
    // A double click on a row takes that node, as the button does; Return comes through accept.
    tk.call({"bind", table, "<Double-ButtonPress-1>",
             list({scope.callback_words([this](const Tk::Words& at) {
                       if (at.size() != 2 || tk.call_text({table, "identify", "region", at[0], at[1]}) != "cell")
                           return;
                       use();
                       throw StopBinding{};  // the table may be gone with the picker
                   }),
                   "%x", "%y"})});
    // The columns' widths change with the dialog and by hand: the cut names follow, once the
    // table has laid its columns out anew (at idle, after the event).
    refit_queued_ = false;
    const std::string cut = scope.callback([this] { queue_refit(); });
    for (const char* event : {"<Configure>", "<ButtonRelease-1>"}) tk.call({"bind", table, event, "+" + cut});
    refresh();
}

void NodeDialog::queue_refit() {
    // A run at idle of the scope's, so a picker closed by this very click runs none. The table
    // lays out its columns at idle too, queued before this by the change that called it.
    if (std::exchange(refit_queued_, true)) return;
    scope.at_idle([this] {
        refit_queued_ = false;
        fit_cells();
    });
}

NodeDialog::~NodeDialog() {
    close();  // runs closed()
    closed();
    if (worker_.joinable()) worker_.join();
    for (auto& worker : retired_) worker.join();
}

void NodeDialog::rebuild(const std::shared_ptr<const std::vector<Node>>& nodes) {
    catalogue_ = nodes;
    std::vector<Arg> rows{table, "delete"};
    rows.emplace_back(tk.call({table, "children", ""}));
    tk.call(rows);
    const Arg none(NOT_MEASURED);
    for (const auto& node : *catalogue_)
        // The row's own text keeps the whole label; the name cell shows it cut to its column.
        tk.call({table, "insert", "", "end", "-id", node.id, "-text", node.label, "-values",
                 list({node.label, node.endpoint, none, none})});
    fit_cells();

    if (!catalogue_->empty()) {
        std::string chosen = catalogue_->front().id;
        const std::string preferred = connection_.preferred_node();
        for (const auto& node : *catalogue_)
            if (node.id == preferred) chosen = preferred;
        tk.call({table, "selection", "set", list({chosen})});
        // The keyboard's place too, so Down moves on from the chosen row.
        tk.call({table, "focus", chosen});
        tk.call({table, "see", chosen});
    }
    tk.set_var(notice, catalogue_->empty() ? node_notices::EMPTY : node_notices::READY);
}

void NodeDialog::handle(const NodeResult& entry) {
    if (!entry.id) {
        testing = false;
        tk.call({test_button, "configure", "-text", TEST_ALL});
        for (const auto& row : items(tk.call({table, "children", ""})))
            if (tk.call_text({table, "set", row, "latency"}) == MEASURING)
                tk.call({table, "set", row, "latency", NOT_MEASURED});
        tk.set_var(notice, cancel->is_set() ? node_notices::STOPPED : node_notices::FINISHED);
        return;
    }
    if (tk.call_text({table, "exists", *entry.id}) != "1") return;  // gone with a changed catalogue
    if (entry.pending) {
        tk.call({table, "set", *entry.id, "latency", MEASURING});
        tk.call({table, "set", *entry.id, "speed", NOT_MEASURED});
        tk.call({table, "item", *entry.id, "-tags", ""});
        return;
    }
    const ResultCells cells = result_cells(entry.result);
    tk.call({table, "set", *entry.id, "latency", cells.latency});
    tk.call({table, "set", *entry.id, "speed", cells.speed});
    tk.call({table, "item", *entry.id, "-tags", list({cells.tag})});
}

void NodeDialog::refresh() {
    // The connection replaces its catalogue whole: the same value means nothing is new.
    const auto nodes = connection_.nodes();
    if (nodes && nodes != catalogue_ && *nodes != *catalogue_) rebuild(nodes);
    else if (nodes) catalogue_ = nodes;
    while (auto entry = results_->take()) handle(*entry);
    update_buttons();
    // One pending refresh at a time, whoever called this one.
    if (refresh_timer_) tk.cancel(*refresh_timer_);
    refresh_timer_ = tk.after(REFRESH_MS, [this] {
        refresh_timer_.reset();
        refresh();
    });
}

void NodeDialog::fit_cells() {
    if (!is_open() || !catalogue_) return;
    std::string font = tk.call_text({"ttk::style", "lookup", "Treeview", "-font"});
    if (font.empty()) font = "TkDefaultFont";
    // A cell keeps a little padding on each side of its text.
    const int padding = scale(8);
    const int name_room = std::stoi(tk.call_text({table, "column", "name", "-width"})) - padding;
    const int endpoint_room = std::stoi(tk.call_text({table, "column", "endpoint", "-width"})) - padding;
    for (const auto& node : *catalogue_) {
        if (tk.call_text({table, "exists", node.id}) != "1") continue;
        const std::string name = fit_text(tk, font, node.label, name_room);
        const std::string endpoint = fit_text(tk, font, node.endpoint, endpoint_room);
        if (tk.call_text({table, "set", node.id, "name"}) != name) tk.call({table, "set", node.id, "name", name});
        if (tk.call_text({table, "set", node.id, "endpoint"}) != endpoint)
            tk.call({table, "set", node.id, "endpoint", endpoint});
    }
}

void NodeDialog::update_buttons() {
    const bool selected = !items(tk.call({table, "selection"})).empty();
    const bool testable = !catalogue_->empty() || testing;
    // Configured only on a change: each configure lays the button's text out again, and the
    // refresh comes every 200 ms.
    if (selected != use_enabled_) tk.call({use_button, "configure", "-state", selected ? "normal" : "disabled"});
    if (testable != test_enabled_) tk.call({test_button, "configure", "-state", testable ? "normal" : "disabled"});
    use_enabled_ = selected;
    test_enabled_ = testable;
}

void NodeDialog::use() {
    const auto selection = items(tk.call({table, "selection"}));
    if (selection.empty()) return;
    const std::string id = selection.front().text();
    // A message box's event loop may see the dialog destroyed meanwhile.
    if (choose(id)) close();
}

bool NodeDialog::choose(const std::string& id) {
    if (window_.busy || window_.closing) {
        tk.message_box(
            {"-parent", dialog, "-type", "ok", "-icon", "info", "-title", TITLE, "-message", WAIT_FOR_ACTION});
        return false;
    }
    try {
        if (!connection_.select_node(id)) return false;
    } catch (const std::exception&) {
        tk.message_box({"-parent", dialog, "-type", "ok", "-icon", "error", "-title", TITLE, "-message", SAVE_FAILED});
        return false;
    }
    chosen_(id);
    return true;
}

void NodeDialog::test() {
    if (testing) {
        cancel->set();
        return;
    }
    // The previous worker has posted its end, so it is leaving or gone.
    if (worker_.joinable()) worker_.join();
    cancel->clear();
    testing = true;
    tk.call({test_button, "configure", "-text", STOP_TEST});
    std::vector<Node> nodes = *catalogue_;
    tk.set_var(notice, node_notices::testing(nodes.size()));
    worker_ = std::thread(measure_all, std::ref(connection_), std::move(nodes), cancel, results_);
}

void NodeDialog::measure_all(NodesPort& connection, std::vector<Node> nodes, std::shared_ptr<CancelFlag> cancel,
                             std::shared_ptr<NodeResults> results) {
    try {
        for (const auto& node : nodes) {
            if (cancel->is_set()) break;
            results->post(NodeResult{node.id, true, {}});
            SpeedResult measured = connection.speed_test(node, *cancel);
            // After a stop the node in progress counts as not measured.
            if (!cancel->is_set()) results->post(NodeResult{node.id, false, measured});
        }
    } catch (...) {
        // Whatever ended the test, the picker must see its end.
    }
    results->post(NodeResult{});
}

void NodeDialog::closed() {
    cancel->set();
    if (refresh_timer_) tk.cancel(*std::exchange(refresh_timer_, std::nullopt));
}

}  // namespace kestrune::ui
