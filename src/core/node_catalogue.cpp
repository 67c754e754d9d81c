#include "core/node_catalogue.hpp"

#include <exception>
#include <utility>

#include "base/utf8.hpp"
#include "platform/data_files.hpp"

namespace kestrune {

NodeCatalogue::NodeCatalogue(const std::string& folder, std::string origin, std::string xray, std::string guard_command)
    : origin_(std::move(origin)),
      core_(std::move(xray)),
      guard_command_(std::move(guard_command)),
      storage_(utf8::path_text(utf8::to_path(folder) / platform::NODE_FILE)) {
    try {
        auto stored = storage_.read();
        if (stored && stored->is_object() && json_text_member(*stored, "origin") == origin_) {
            if (auto node = json_text_member(*stored, "node")) preferred_ = *node;
        }
    } catch (const std::exception&) {
        // An unreadable node choice only means there is no preference.
    }
}

std::shared_ptr<const std::vector<Node>> NodeCatalogue::nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

std::string NodeCatalogue::preferred_node() const {
    std::lock_guard lock(mutex_);
    return preferred_;
}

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
    Json choice = Json::object();
    choice["origin"] = origin_;
    choice["node"] = id;
    storage_.write(choice);
    std::lock_guard lock(mutex_);
    preferred_ = id;
    return true;
}

SpeedResult NodeCatalogue::speed_test(const Node& node, CancelFlag& stop) {
    return kestrune::speed_test(core_, node, stop, guard_command_);
}

Node NodeCatalogue::choose(const std::vector<Node>& nodes, bool update) {
    std::string preferred;
    {
        std::lock_guard lock(mutex_);
        if (update && *nodes_ != nodes) nodes_ = std::make_shared<const std::vector<Node>>(nodes);
        preferred = preferred_;
    }
    for (const auto& node : nodes)
        if (!preferred.empty() && node.id == preferred) return node;
    return nodes.front();
}

void NodeCatalogue::set_active(std::optional<Node> node) {
    std::lock_guard lock(mutex_);
    active_ = std::move(node);
}

void NodeCatalogue::forget_nodes() {
    std::lock_guard lock(mutex_);
    nodes_ = std::make_shared<const std::vector<Node>>();
}

}  // namespace kestrune
