#include "core/preferences.hpp"

#include <exception>

#include "base/utf8.hpp"

namespace kestrune {
namespace {

constexpr const char* ROUTING_FILE = "routing.dat";

}  // namespace

Preferences::Preferences(const std::string& folder) : storage_(utf8::path_text(utf8::to_path(folder) / ROUTING_FILE)) {
    try {
        auto stored = storage_.read();
        routing_ = Routing::from_data(stored ? *stored : Json(nullptr));
    } catch (const std::exception&) {
        // Left absent until the user saves one.
        routing_.reset();
    }
}

std::optional<std::string> Preferences::routing_mode() const {
    std::lock_guard lock(mutex_);
    if (routing_) return routing_->mode();
    return std::nullopt;
}

std::optional<Routing> Preferences::routing() const {
    std::lock_guard lock(mutex_);
    return routing_;
}

void Preferences::save_routing(const Routing& routing) {
    storage_.write(routing.to_data());
    std::lock_guard lock(mutex_);
    routing_ = routing;
}

}  // namespace kestrune
