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
#include "ui/dialog.hpp"
#include "ui/ports.hpp"
#include "ui/window_state.hpp"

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

class NodeDialog : public Dialog {
public:
    // The window's side of a choice taken and stored: connects or switches to the node `id`
    // unless it is the active one.
    using Chosen = std::function<void(const std::string& id)>;

    NodeDialog(Tk& tk, NodesPort& port, const WindowState& window, Chosen chosen);
    // Closes the dialog, stops a running test and waits for its workers.
    ~NodeDialog() override;

    void refresh();
    void update_buttons();
    void use();
    // Stores the choice of `id`, with an error box over the dialog when it cannot be taken now
    // or stored; true when it was taken.
    bool choose(const std::string& id);
    void test();
    // Stops a running test at its next stop point.
    void stop() override { cancel->set(); }

    // The current test's stop flag; each opening has its own.
    std::shared_ptr<CancelFlag> cancel = std::make_shared<CancelFlag>();
    bool testing = false;
    std::string dialog, table, use_button, test_button, notice;

private:
    ToplevelForm form() const override;
    void build(const std::string& top) override;
    // The dialog itself is gone (not one of its children).
    void closed() override;
    // The table has the keyboard, with the current node selected; Return takes the selection.
    std::string first_focus() const override { return table; }
    void accept() override { use(); }
    // The cells are cut once the table has stretched its columns, after the first layout: the
    // widths the dialog measured its minimum with are not the ones shown.
    void opened() override { queue_refit(); }
    // The name and address cells as wide as their columns, cut with "…" where they must be.
    void fit_cells();
    // One refit, at idle, after the table's own layout of its columns.
    void queue_refit();
    static void measure_all(NodesPort& connection, std::vector<Node> nodes, std::shared_ptr<CancelFlag> cancel,
                            std::shared_ptr<NodeResults> results);
    void rebuild(const std::shared_ptr<const std::vector<Node>>& nodes);
    void handle(const NodeResult& entry);

    NodesPort& connection_;
    const WindowState& window_;
    Chosen chosen_;
    std::shared_ptr<NodeResults> results_;
    std::shared_ptr<const std::vector<Node>> catalogue_;
    std::optional<Tk::TimerId> refresh_timer_;
    // A refit of the cut names is queued: a resize's many events need one.
    bool refit_queued_ = false;
    // The buttons' states as last configured.
    bool use_enabled_ = true, test_enabled_ = true;
    std::thread worker_;
    // Workers of earlier openings that a stop may still be ending: no speed-test core outlives
    // the client.
    std::vector<std::thread> retired_;
};

}  // namespace kestrune::ui
