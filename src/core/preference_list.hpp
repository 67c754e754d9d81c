// The user's stored preferences, one list: each a value in a protected file of its own in the data
// folder, which the connection reads once when it is made and a save replaces whole. A new
// preference is one entry here; the store, the window's port and the uninstall clean-up take it
// from this list.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/routing.hpp"
#include "platform/family.hpp"

namespace kestrune {

// One stored preference with a value of type T. `read` makes the value of the file's content
// (absent when nothing is stored) and throws to refuse it; a file that cannot be read or that
// `read` refuses leaves the preference without a value. `write` gives the content of a value.
// Both are told the service origin the client talks to, for a choice that holds for one origin.
template <class T>
struct Preference {
    using Value = T;
    std::string_view file;
    T (*read)(const std::optional<Json>& stored, std::string_view origin);
    Json (*write)(const T& value, std::string_view origin);
};

// The routing: the default one when nothing is stored. Without a value (unreadable), connecting
// fails with invalid_routing until the user saves one.
inline constexpr Preference<Routing> ROUTING_PREFERENCE{
    "routing.dat",
    [](const std::optional<Json>& stored, std::string_view) { return Routing::from_data(stored ? *stored : Json()); },
    [](const Routing& routing, std::string_view) { return routing.to_data(); },
};

// The node the user chose, kept with the origin it was chosen at: empty (no choice) when nothing
// is stored or the choice belongs to another origin.
inline constexpr Preference<std::string> NODE_PREFERENCE{
    "node.dat",
    [](const std::optional<Json>& stored, std::string_view origin) {
        if (!stored || !stored->is_object() || json_text_member(*stored, "origin") != origin) return std::string();
        return json_text_member(*stored, "node").value_or("");
    },
    [](const std::string& node, std::string_view origin) {
        Json choice = Json::object();
        choice["origin"] = std::string(origin);
        choice["node"] = node;
        return choice;
    },
};

// Whether the tray's one-time balloon about the hidden window has been shown: {"hint_shown": true}
// once it has. Anything else stored counts as not shown; at worst it is shown once more.
inline constexpr Preference<bool> TRAY_HINT_PREFERENCE{
    "tray.dat",
    [](const std::optional<Json>& stored, std::string_view) {
        if (!stored || !stored->is_object()) return false;
        const auto shown = stored->find("hint_shown");
        return shown != stored->end() && shown->is_boolean() && shown->get<bool>();
    },
    [](const bool& shown, std::string_view) {
        return Json{{"hint_shown", shown}};
    },
};

// Where the main window was last on the screen: its top-left corner in screen pixels.
struct WindowPosition {
    int x = 0, y = 0;
    bool operator==(const WindowPosition&) const = default;
};

// {"x": integer, "y": integer}, each a JSON integer (not a boolean) within any screen's reach;
// anything else is no position, and the window opens centred.
inline constexpr Preference<WindowPosition> WINDOW_POSITION_PREFERENCE{
    "window.dat",
    [](const std::optional<Json>& stored, std::string_view) {
        if (!stored || !stored->is_object()) throw ValueError("no window position");
        const auto coordinate = [&](const char* name) {
            const auto found = stored->find(name);
            if (found == stored->end() || !found->is_number_integer()) throw ValueError("no window position");
            const long long value = found->get<long long>();
            if (value < -100000 || value > 100000) throw ValueError("no window position");
            return static_cast<int>(value);
        };
        return WindowPosition{coordinate("x"), coordinate("y")};
    },
    [](const WindowPosition& position, std::string_view) {
        Json data = Json::object();
        data["x"] = position.x;
        data["y"] = position.y;
        return data;
    },
};

// Every stored preference.
inline constexpr std::tuple PREFERENCES{&ROUTING_PREFERENCE, &NODE_PREFERENCE, &TRAY_HINT_PREFERENCE,
                                        &WINDOW_POSITION_PREFERENCE};

// The data folder's stored files: the login session's and each preference's, which the uninstall
// clean-up clears. The locks, the restore journal and downloaded installers are not among them.
inline constexpr auto STORED_FILES = std::apply(
    [](const auto*... preference) {
        return std::array<std::string_view, 1 + sizeof...(preference)>{platform::SESSION_FILE, preference->file...};
    },
    PREFERENCES);

}  // namespace kestrune
