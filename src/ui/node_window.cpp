/*
 * Lets the user pick a node and measure them all. The UI thread owns the table: refresh() runs
 * every 200 ms, takes over a changed catalogue, drains the result queue through handle() and
 * updates the buttons. A test runs measure_all() on a worker that shares the connection, the
 * cancel flag and the result queue with the window. Each run ends with an entry without an id, and
 * until that is handled the test counts as running. A chosen node goes to the Window, which
 * selects it and starts a connection or switch if needed.
 */
#include "ui/node_window.hpp"

#include <utility>

#include "ui/node_rows.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 200;
constexpr int MIN_COLUMN_WIDTH = 80;

struct Tag {
    const char* name;
    const char* colour;
};
// The names must match what latency_tag() returns, or the rows stay uncoloured.
constexpr Tag TAGS[] = {{"fast", "#137457"}, {"fair", "#8c5b00"}, {"slow", "#aa342c"}};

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

// refresh() comes last because it fills the table, sets the buttons and arms the timer, so the
// widgets and the notice variable must exist by then.
NodeWindow::NodeWindow(Tk& tk, NodesPort& connection, Choose choose)
    : tk_(tk), connection_(connection), choose_(std::move(choose)), scope_(tk) {
    dialog = scope_.open({"", "选择节点", "660x400", 550, 310, "."}, [this] { on_destroy(); });

    const std::string content = make(tk_, "ttk::frame", dialog, {"-padding", 16});
    pack(tk_, content, {"-fill", "both", "-expand", 1});
    pack(tk_, make(tk_, "ttk::label", content, {"-text", "延迟为 HTTPS 响应时间，每个节点测速最多下载 1 MiB。"}),
         {"-anchor", "w"});

    const TreeView listing = tree_view(tk_, content,
                                       {{"name", "节点", 180, "w", true},
                                        {"endpoint", "地址", 185, "w", true},
                                        {"latency", "响应延迟", 100, "w", false},
                                        {"speed", "估算下载", 105, "w", false}},
                                       10, {"-selectmode", "browse"});
    table = listing.tree;
    for (const char* column : {"name", "endpoint", "latency", "speed"})
        tk_.call({table, "column", column, "-minwidth", MIN_COLUMN_WIDTH});
    for (const auto& tag : TAGS) tk_.call({table, "tag", "configure", tag.name, "-foreground", tag.colour});
    pack(tk_, listing.frame, {"-fill", "both", "-expand", 1, "-pady", 10});

    const std::string actions = make(tk_, "ttk::frame", content);
    pack(tk_, actions, {"-fill", "x"});
    use_button =
        make(tk_, "ttk::button", actions, {"-text", "使用选中节点", "-command", scope_.callback([this] { use(); })});
    pack(tk_, use_button, {"-side", "left"});
    test_button =
        make(tk_, "ttk::button", actions, {"-text", "测速全部", "-command", scope_.callback([this] { test(); })});
    pack(tk_, test_button, {"-side", "left", "-padx", list({8, 0})});

    // An empty catalogue is not a change, so before the first one arrives this stays.
    notice = scope_.variable(node_notices::EMPTY);
    pack(tk_, make(tk_, "ttk::label", content, {"-textvariable", notice}), {"-anchor", "w", "-pady", list({8, 0})});

    tk_.call({"bind", table, "<<TreeviewSelect>>", scope_.callback([this] { update_buttons(); })});
    refresh();
}

// on_destroy() may already have run, and repeating it does no harm. The cancel flag is set before
// the join, so the worker leaves at its next check instead of measuring the remaining nodes.
NodeWindow::~NodeWindow() {
    scope_.close();  // runs on_destroy
    on_destroy();
    if (worker_.joinable()) worker_.join();
}

bool NodeWindow::exists() { return scope_.is_open(); }

void NodeWindow::raise() { scope_.raise(); }

// Replaces all rows, so measured values and the old selection are lost; refresh() calls it only
// when the nodes really differ.
void NodeWindow::rebuild(const std::shared_ptr<const std::vector<Node>>& nodes) {
    catalogue_ = nodes;
    std::vector<Arg> rows{table, "delete"};
    rows.emplace_back(tk_.call({table, "children", ""}));
    tk_.call(rows);
    const Arg none(NOT_MEASURED);
    for (const auto& node : *catalogue_)
        tk_.call(
            {table, "insert", "", "end", "-id", node.id, "-values", list({node.label, node.endpoint, none, none})});

    if (!catalogue_->empty()) {
        // The first node is the fallback: with nodes a, b, c and b preferred, b is selected, while
        // a preferred node that has left the catalogue gives a.
        std::string chosen = catalogue_->front().id;
        const std::string preferred = connection_.preferred_node();
        for (const auto& node : *catalogue_)
            if (node.id == preferred) chosen = preferred;
        tk_.call({table, "selection", "set", list({chosen})});
        tk_.call({table, "see", chosen});
    }
    tk_.set_var(notice, catalogue_->empty() ? node_notices::EMPTY : node_notices::READY);
}

void NodeWindow::handle(const NodeResult& entry) {
    if (!entry.id) {
        testing = false;
        tk_.call({test_button, "configure", "-text", "测速全部"});
        // A node whose measurement was stopped or threw gets no result entry, so its row would
        // otherwise keep the measuring text.
        for (const auto& row : items(tk_.call({table, "children", ""})))
            if (tk_.call_text({table, "set", row, "latency"}) == MEASURING)
                tk_.call({table, "set", row, "latency", NOT_MEASURED});
        tk_.set_var(notice, cancel->is_set() ? node_notices::STOPPED : node_notices::FINISHED);
        return;
    }
    if (tk_.call_text({table, "exists", *entry.id}) != "1") return;  // gone with a changed catalogue
    if (entry.pending) {
        tk_.call({table, "set", *entry.id, "latency", MEASURING});
        tk_.call({table, "set", *entry.id, "speed", NOT_MEASURED});
        tk_.call({table, "item", *entry.id, "-tags", ""});
        return;
    }
    const ResultCells cells = result_cells(entry.result);
    tk_.call({table, "set", *entry.id, "latency", cells.latency});
    tk_.call({table, "set", *entry.id, "speed", cells.speed});
    tk_.call({table, "item", *entry.id, "-tags", list({cells.tag})});
}

void NodeWindow::refresh() {
    // The connection replaces its catalogue whole: the same value means nothing is new.
    const auto nodes = connection_.nodes();
    // A new object with equal contents is adopted without a rebuild, which would wipe the
    // selection and the measurements.
    if (nodes && nodes != catalogue_ && *nodes != *catalogue_) rebuild(nodes);
    else if (nodes) catalogue_ = nodes;
    while (auto entry = results_->take()) handle(*entry);
    update_buttons();
    // One pending refresh at a time, whoever called this one.
    if (refresh_timer_) tk_.cancel(*refresh_timer_);
    refresh_timer_ = tk_.after(REFRESH_MS, [this] {
        refresh_timer_.reset();
        refresh();
    });
}

void NodeWindow::update_buttons() {
    const bool selected = !items(tk_.call({table, "selection"})).empty();
    tk_.call({use_button, "configure", "-state", selected ? "normal" : "disabled"});
    // While a test runs the button stays enabled even if the catalogue has become empty, as it is
    // then the stop button.
    tk_.call({test_button, "configure", "-state", !catalogue_->empty() || testing ? "normal" : "disabled"});
}

void NodeWindow::use() {
    const auto selection = items(tk_.call({table, "selection"}));
    if (selection.empty()) return;
    const std::string id = selection.front().text();
    // The callback may show a message box, whose event loop can see the dialog destroyed.
    if (choose_(id, dialog)) scope_.close();
}

void NodeWindow::test() {
    if (testing) {
        // Only asks for the stop; the label and the testing flag change when handle() meets the
        // end entry.
        cancel->set();
        return;
    }
    // The previous worker has posted its end, so it is leaving or gone.
    if (worker_.joinable()) worker_.join();
    // A flag still set from a stopped run would make measure_all() leave before its first node.
    cancel->clear();
    testing = true;
    tk_.call({test_button, "configure", "-text", "停止测速"});
    // A copy, because refresh() may swap the catalogue while the worker is still going through the
    // nodes.
    std::vector<Node> nodes = *catalogue_;
    tk_.set_var(notice, node_notices::testing(nodes.size()));
    worker_ = std::thread(measure_all, std::ref(connection_), std::move(nodes), cancel, results_);
}

// Nodes are measured one after the other, each announced by a pending entry first. No window
// members are used, so this can finish after the picker is gone; the connection is held by
// reference and must outlive it.
void NodeWindow::measure_all(NodesPort& connection, std::vector<Node> nodes, std::shared_ptr<CancelFlag> cancel,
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
    // Posted after a full run, a stop or an exception; without it testing would stay true and the
    // button would go on offering to stop.
    results->post(NodeResult{});
}

// Runs when the toplevel goes and again from the destructor; the exchange empties the timer id, so
// a second call has none to cancel. It doesn't wait for the worker, so closing the dialog doesn't
// block the UI.
void NodeWindow::on_destroy() {
    cancel->set();
    if (refresh_timer_) tk_.cancel(*std::exchange(refresh_timer_, std::nullopt));
}

// Leaves worker_ without a thread, so destroying the picker afterwards doesn't wait in its join.
std::thread NodeWindow::release_worker() { return std::move(worker_); }

// The window's side of the picker.

void Window::open_nodes() {
    if (node_window && node_window->exists()) return node_window->raise();
    if (node_window) {
        // A test the closed picker stopped may still be ending its last measurement.
        if (std::thread worker = node_window->release_worker(); worker.joinable())
            picker_workers_.push_back(std::move(worker));
        node_window.reset();
    }
    node_window = std::make_unique<NodeWindow>(
        root, connection, [this](const std::string& id, const std::string& dialog) { return choose_node(id, dialog); });
}

// True tells the picker to close; false leaves it open for another try.
bool Window::choose_node(const std::string& id, const std::string& dialog) {
    if (busy || closing) {
        root.message_box({"-parent", dialog, "-type", "ok", "-icon", "info", "-title", "选择节点", "-message",
                          "请等待当前连接操作完成。"});
        return false;
    }
    try {
        if (!connection.select_node(id)) return false;
    } catch (const std::exception&) {
        root.message_box({"-parent", dialog, "-type", "ok", "-icon", "error", "-title", "选择节点", "-message",
                          "无法保存节点选择。"});
        return false;
    }
    const std::optional<std::string> active = connection.active_node_id();
    // With no active node this connects, with another one active it switches, and with the chosen
    // one active nothing is restarted.
    if (!active || *active != id) start(active ? "switch" : "connect");
    return true;
}

}  // namespace kestrune::ui
