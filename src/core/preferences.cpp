#include "core/preferences.hpp"

#include <exception>

#include "base/utf8.hpp"
#include "platform/data_files.hpp"
#include "platform/login_item.hpp"

namespace kestrune {
namespace {

// A coordinate as stored: a JSON integer (not a boolean), within any screen's reach.
std::optional<int> coordinate(const Json& data, const char* name) {
    const auto found = data.find(name);
    if (found == data.end() || !found->is_number_integer()) return std::nullopt;
    const long long value = found->get<long long>();
    if (value < -100000 || value > 100000) return std::nullopt;
    return static_cast<int>(value);
}

std::string file_in(const std::string& folder, std::string_view name) {
    return utf8::path_text(utf8::to_path(folder) / name);
}

}  // namespace

Preferences::Preferences(const std::string& folder)
    : storage_(file_in(folder, platform::ROUTING_FILE)),
      tray_storage_(file_in(folder, platform::TRAY_FILE)),
      placement_(file_in(folder, platform::WINDOW_FILE)) {
    try {
        auto stored = storage_.read();
        routing_ = Routing::from_data(stored ? *stored : Json(nullptr));
    } catch (const std::exception&) {
        // Left absent until the user saves one.
        routing_.reset();
    }
    try {
        if (const auto stored = tray_storage_.read(); stored && stored->is_object()) {
            const auto shown = stored->find("hint_shown");
            tray_hint_shown_ = shown != stored->end() && shown->is_boolean() && shown->get<bool>();
        }
    } catch (const std::exception&) {
        // Shown once more, at worst.
    }
    try {
        if (auto stored = placement_.read(); stored && stored->is_object()) {
            const auto x = coordinate(*stored, "x"), y = coordinate(*stored, "y");
            if (x && y) position_ = WindowPosition{*x, *y};
        }
    } catch (const std::exception&) {
        // No position: the window opens centred.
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

bool Preferences::starts_at_login() const { return platform::login_item_registered(); }

void Preferences::set_starts_at_login(bool on) { platform::set_login_item(on); }

bool Preferences::tray_hint_shown() const {
    std::lock_guard lock(mutex_);
    return tray_hint_shown_;
}

void Preferences::note_tray_hint_shown() {
    tray_storage_.write(Json{{"hint_shown", true}});
    std::lock_guard lock(mutex_);
    tray_hint_shown_ = true;
}

}  // namespace kestrune

namespace kestrune {

std::optional<WindowPosition> Preferences::window_position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void Preferences::save_window_position(const WindowPosition& position) {
    Json data = Json::object();
    data["x"] = position.x;
    data["y"] = position.y;
    placement_.write(data);
    std::lock_guard lock(mutex_);
    position_ = position;
}

}  // namespace kestrune
