// The node picker: the account's nodes with their endpoints, the choice of one, and a speed
// test of all of them, one after another, on a worker thread of its own.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "core/nodes.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/ports.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

// One entry of the test worker's queue: a node's measurement beginning (`pending`), its result,
// or, without an id, the end of the test.
struct NodeResult {
    std::optional<std::string> id;
    bool pending = false;
    SpeedResult result;
};

class NodeResults {
public:
    void post(NodeResult result);
    std::optional<NodeResult> take();  // never waits

private:
    std::mutex mutex_;
    std::deque<NodeResult> results_;
};

class NodeWindow {
public:
    // Given a node id and the dialog's path; true when the choice was taken.
    using Choose = std::function<bool(const std::string& id, const std::string& dialog)>;

    NodeWindow(Tk& tk, NodesPort& connection, Choose choose);
    // Closes the dialog, stops a running test and waits for its worker.
    ~NodeWindow();
    NodeWindow(const NodeWindow&) = delete;
    NodeWindow& operator=(const NodeWindow&) = delete;

    bool exists();
    void raise();

    void refresh();
    void update_buttons();
    void use();
    void test();
    // The dialog itself is gone (not one of its children).
    void on_destroy();

    // The worker of the last test, for whoever outlives this picker to wait for.
    std::thread release_worker();

    const std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
    bool testing = false;
    std::string dialog, table, use_button, test_button, notice;

private:
    static void measure_all(NodesPort& connection, std::vector<Node> nodes, std::shared_ptr<CancelFlag> cancel,
                            std::shared_ptr<NodeResults> results);
    void rebuild(const std::shared_ptr<const std::vector<Node>>& nodes);
    void handle(const NodeResult& entry);

    Tk& tk_;
    NodesPort& connection_;
    Choose choose_;
    std::shared_ptr<NodeResults> results_ = std::make_shared<NodeResults>();
    std::shared_ptr<const std::vector<Node>> catalogue_ = std::make_shared<const std::vector<Node>>();
    std::optional<Tk::TimerId> refresh_timer_;
    std::thread worker_;
    // Last: the dialog and its names go before anything they call into.
    DialogScope scope_;
};

}  // namespace kestrune::ui
