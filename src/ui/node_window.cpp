#include "ui/node_window.hpp"

#include <utility>

#include "ui/node_rows.hpp"
#include "ui/window.hpp"

namespace kestrune::ui {

namespace {

constexpr int REFRESH_MS = 200;

struct Column {
    const char* key;
    const char* heading;
    int width;
    bool stretch;
};
constexpr Column COLUMNS[] = {
    {"name", "节点", 180, true},
    {"endpoint", "地址", 185, true},
    {"latency", "响应延迟", 100, false},
    {"speed", "估算下载", 105, false},
};
constexpr int MIN_COLUMN_WIDTH = 80;

struct Tag {
    const char* name;
    const char* colour;
};
constexpr Tag TAGS[] = {{"fast", "#137457"}, {"fair", "#8c5b00"}, {"slow", "#aa342c"}};

std::string widget(Tk& tk, const char* kind, const std::string& parent, std::vector<Arg> options) {
    const std::string path = tk.child(parent);
    std::vector<Arg> words{kind, path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
    return path;
}

void pack(Tk& tk, const std::string& path, std::vector<Arg> options) {
    std::vector<Arg> words{"pack", path};
    words.insert(words.end(), options.begin(), options.end());
    tk.call(words);
}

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

NodeWindow::NodeWindow(Tk& tk, ConnectionPort& connection, Choose choose)
    : tk_(tk), connection_(connection), choose_(std::move(choose)) {
    dialog = tk_.child(".");
    tk_.call({"toplevel", dialog});
    tk_.call({"wm", "title", dialog, "选择节点"});
    tk_.call({"wm", "geometry", dialog, "660x400"});
    tk_.call({"wm", "minsize", dialog, 550, 310});
    tk_.call({"wm", "transient", dialog, "."});

    const std::string content = widget(tk_, "ttk::frame", dialog, {"-padding", 16});
    pack(tk_, content, {"-fill", "both", "-expand", 1});
    pack(tk_, widget(tk_, "ttk::label", content, {"-text", "延迟为 HTTPS 响应时间，每个节点测速最多下载 1 MiB。"}),
         {"-anchor", "w"});

    const std::string listing = widget(tk_, "ttk::frame", content, {});
    pack(tk_, listing, {"-fill", "both", "-expand", 1, "-pady", 10});
    table = tk_.child(listing);
    const std::string scroll = tk_.child(listing);
    std::vector<Arg> keys;
    for (const auto& column : COLUMNS) keys.emplace_back(column.key);
    tk_.call({"ttk::treeview", table, "-columns", list(keys), "-show", "headings", "-selectmode", "browse",
              "-yscrollcommand", list({scroll, "set"})});
    tk_.call({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", list({table, "yview"})});
    for (const auto& column : COLUMNS) {
        tk_.call({table, "heading", column.key, "-text", column.heading, "-anchor", "w"});
        tk_.call({table, "column", column.key, "-width", column.width, "-minwidth", MIN_COLUMN_WIDTH, "-stretch",
                  column.stretch ? 1 : 0});
    }
    for (const auto& tag : TAGS) tk_.call({table, "tag", "configure", tag.name, "-foreground", tag.colour});
    pack(tk_, scroll, {"-side", "right", "-fill", "y"});
    pack(tk_, table, {"-side", "left", "-fill", "both", "-expand", 1});

    const std::string actions = widget(tk_, "ttk::frame", content, {});
    pack(tk_, actions, {"-fill", "x"});
    use_button = widget(tk_, "ttk::button", actions, {"-text", "使用选中节点", "-command", command([this] { use(); })});
    pack(tk_, use_button, {"-side", "left"});
    test_button = widget(tk_, "ttk::button", actions, {"-text", "测速全部", "-command", command([this] { test(); })});
    pack(tk_, test_button, {"-side", "left", "-padx", list({8, 0})});

    notice = "kestrune_picker_notice" + dialog;
    tk_.set_var(notice, node_notices::EMPTY);
    pack(tk_, widget(tk_, "ttk::label", content, {"-textvariable", notice}), {"-anchor", "w", "-pady", list({8, 0})});

    tk_.call({"bind", table, "<<TreeviewSelect>>", command([this] { update_buttons(); })});
    commands_.push_back(tk_.callback_words([this](const Tk::Words& words) {
        if (!words.empty()) on_destroy(words.front());
    }));
    tk_.call({"bind", dialog, "<Destroy>", list({commands_.back(), "%W"})});

    refresh();
}

NodeWindow::~NodeWindow() {
    cancel->set();
    if (refresh_timer_) *refresh_timer_ = false;
    if (tk_.root_exists() && exists()) {
        try {
            tk_.call({"bind", dialog, "<Destroy>", ""});
            tk_.call({"destroy", dialog});
        } catch (const TclError&) {
        }
    }
    forget_commands();
    if (worker_.joinable()) worker_.join();
}

std::string NodeWindow::command(std::function<void()> fn) {
    commands_.push_back(tk_.callback(std::move(fn)));
    return commands_.back();
}

void NodeWindow::forget_commands() {
    for (const auto& name : commands_) tk_.forget(name);
    commands_.clear();
    try {
        if (tk_.root_exists()) tk_.call({"unset", "-nocomplain", notice});
    } catch (const TclError&) {
    }
}

bool NodeWindow::exists() {
    return !dialog.empty() && tk_.root_exists() && tk_.call_text({"winfo", "exists", dialog}) == "1";
}

void NodeWindow::raise() {
    tk_.call({"wm", "deiconify", dialog});
    tk_.call({"raise", dialog});
}

void NodeWindow::rebuild(const std::shared_ptr<const std::vector<Node>>& nodes) {
    catalogue_ = nodes;
    std::vector<Arg> rows{table, "delete"};
    rows.emplace_back(tk_.call({table, "children", ""}));
    tk_.call(rows);
    const Arg none(NOT_MEASURED);
    for (const auto& node : *catalogue_)
        tk_.call({table, "insert", "", "end", "-id", node.id, "-values",
                  list({node.label, node.endpoint, none, none})});

    if (!catalogue_->empty()) {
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
        for (const auto& row : items(tk_.call({table, "children", ""})))
            if (tk_.call_text({table, "set", row, "latency"}) == MEASURING) tk_.call({table, "set", row, "latency", NOT_MEASURED});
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
    if (nodes && nodes != catalogue_ && *nodes != *catalogue_) rebuild(nodes);
    else if (nodes) catalogue_ = nodes;
    while (auto entry = results_->take()) handle(*entry);
    update_buttons();
    schedule_refresh();
}

void NodeWindow::schedule_refresh() {
    if (refresh_timer_) *refresh_timer_ = false;
    refresh_timer_ = std::make_shared<bool>(true);
    tk_.after(REFRESH_MS, [this, pending = refresh_timer_] {
        if (*pending) refresh();
    });
}

void NodeWindow::update_buttons() {
    const bool selected = !items(tk_.call({table, "selection"})).empty();
    tk_.call({use_button, "configure", "-state", selected ? "normal" : "disabled"});
    tk_.call({test_button, "configure", "-state", !catalogue_->empty() || testing ? "normal" : "disabled"});
}

void NodeWindow::use() {
    const auto selection = items(tk_.call({table, "selection"}));
    if (selection.empty()) return;
    const std::string id = selection.front().text();
    // The callback may show a message box, whose event loop can see the dialog destroyed.
    if (choose_(id, dialog) && exists()) tk_.call({"destroy", dialog});
}

void NodeWindow::test() {
    if (testing) {
        cancel->set();
        return;
    }
    // The previous worker has posted its end, so it is leaving or gone.
    if (worker_.joinable()) worker_.join();
    cancel->clear();
    testing = true;
    tk_.call({test_button, "configure", "-text", "停止测速"});
    std::vector<Node> nodes = *catalogue_;
    tk_.set_var(notice, node_notices::testing(nodes.size()));
    worker_ = std::thread(measure_all, std::ref(connection_), std::move(nodes), cancel, results_);
}

void NodeWindow::measure_all(ConnectionPort& connection, std::vector<Node> nodes, std::shared_ptr<CancelFlag> cancel,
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

void NodeWindow::on_destroy(const std::string& widget_path) {
    if (widget_path != dialog) return;
    cancel->set();
    if (refresh_timer_) *refresh_timer_ = false;
    // Not deleted here: this very binding is one of them and is running, and the widgets that
    // show the notice may not be gone yet.
    auto names = std::make_shared<std::vector<std::string>>(std::exchange(commands_, {}));
    tk_.after(0, [&tk = tk_, names, variable = notice] {
        for (const auto& name : *names) tk.forget(name);
        tk.call({"unset", "-nocomplain", variable});
    });
}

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

bool Window::choose_node(const std::string& id, const std::string& dialog) {
    if (busy || closing) {
        root.call({"tk_messageBox", "-parent", dialog, "-type", "ok", "-icon", "info", "-title", "选择节点",
                   "-message", "请等待当前连接操作完成。"});
        return false;
    }
    try {
        if (!connection.select_node(id)) return false;
    } catch (const std::exception&) {
        root.call({"tk_messageBox", "-parent", dialog, "-type", "ok", "-icon", "error", "-title", "选择节点",
                   "-message", "无法保存节点选择。"});
        return false;
    }
    const std::optional<std::string> active = connection.active_node_id();
    if (!active || *active != id) start(active ? "switch" : "connect");
    return true;
}

}  // namespace kestrune::ui
