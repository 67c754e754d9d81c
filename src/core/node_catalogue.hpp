// The nodes of the last proxy configuration fetched, the node in use, and the user's node choice,
// kept among the stored preferences; the speed test of one node.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes.hpp"
#include "core/ports.hpp"

namespace kestrune {

class NodeCatalogue : public NodesPort {
public:
    // The choice is the one `preferences` keep; speed tests run the core at `xray`, under the
    // guard at `guard_command`.
    NodeCatalogue(PreferencesPort& preferences, std::string xray, std::string guard_command);
    NodeCatalogue(const NodeCatalogue&) = delete;
    NodeCatalogue& operator=(const NodeCatalogue&) = delete;

    // Every read returns a consistent copy, safe from any thread. The catalogue is replaced
    // whole, never changed in place, so a reader may keep the one it got.
    std::shared_ptr<const std::vector<Node>> nodes() const override;
    std::string preferred_node() const override;
    std::optional<Node> active_node() const;
    std::optional<std::string> active_node_id() const override;
    // False (and nothing written) when the identifier is not in the current catalogue; a
    // failed write propagates and leaves the choice unchanged.
    bool select_node(const std::string& id) override;
    SpeedResult speed_test(const Node& node, CancelFlag& stop) override;

    // The connection's side. The node to use of a configuration's nodes: the preferred one when they hold it, else the
    // first. With `update` they become the catalogue (an unchanged one keeps its shared value,
    // so readers see that nothing is new).
    Node choose(const std::vector<Node>& nodes, bool update);
    void set_active(std::optional<Node> node);
    void forget_nodes();

private:
    PreferencesPort& preferences_;
    const std::string core_;
    const std::string guard_command_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<Node>> nodes_ = std::make_shared<const std::vector<Node>>();
    std::optional<Node> active_;
};

}  // namespace kestrune
