/*
 * Keeps the fetched nodes and the active node under one mutex, while the user's choice lives in
 * the preferences. Selecting checks an identifier against the current list before storing it;
 * choosing later looks the stored one up in a new configuration's nodes.
 */
#include "core/node_catalogue.hpp"

#include <utility>

namespace kestrune {

NodeCatalogue::NodeCatalogue(PreferencesPort& preferences, std::string xray, std::string guard_command)
    : preferences_(preferences), core_(std::move(xray)), guard_command_(std::move(guard_command)) {}

std::shared_ptr<const std::vector<Node>> NodeCatalogue::nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

// An unreadable choice only means there is none.
std::string NodeCatalogue::preferred_node() const { return preferences_.get(NODE_PREFERENCE).value_or(""); }

std::optional<Node> NodeCatalogue::active_node() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::optional<std::string> NodeCatalogue::active_node_id() const {
    std::lock_guard lock(mutex_);
    if (active_) return active_->id;
    return std::nullopt;
}

bool NodeCatalogue::select_node(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        bool known = false;
        for (const auto& node : *nodes_) known = known || node.id == id;
        if (!known) return false;
    }
    // Written with the lock released, so readers do not wait for the file. If the catalogue
    // changes in between, the stored identifier may name a missing node, and choose then takes the
    // first.
    preferences_.set(NODE_PREFERENCE, id);
    return true;
}

SpeedResult NodeCatalogue::speed_test(const Node& node, CancelFlag& stop) {
    return kestrune::speed_test(core_, node, stop, guard_command_);
}

Node NodeCatalogue::choose(const std::vector<Node>& nodes, bool update) {
    const std::string preferred = preferred_node();
    {
        std::lock_guard lock(mutex_);
        if (update && *nodes_ != nodes) nodes_ = std::make_shared<const std::vector<Node>>(nodes);
    }
    for (const auto& node : nodes)
        if (!preferred.empty() && node.id == preferred) return node;
    // Needs a non-empty vector, since front() on an empty one is undefined; catalogue() throws
    // rather than return none.
    return nodes.front();
}

void NodeCatalogue::set_active(std::optional<Node> node) {
    std::lock_guard lock(mutex_);
    active_ = std::move(node);
}

void NodeCatalogue::forget_nodes() {
    std::lock_guard lock(mutex_);
    // An empty list, not null: select_node and choose dereference nodes_ unchecked.
    nodes_ = std::make_shared<const std::vector<Node>>();
}

}  // namespace kestrune
