/*
 * Keeps the stored preferences in memory as type-erased values in one map under a mutex. The
 * constructor fills the map from the files; afterwards value_of copies from it, and save writes
 * the file first and then swaps the entry in.
 */
#include "core/preferences.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include "base/utf8.hpp"
#include "platform/family.hpp"
#include "platform/login_item.hpp"

namespace kestrune {

Preferences::Preferences(std::string folder, std::string origin)
    : folder_(std::move(folder)), origin_(std::move(origin)) {
    std::apply([this](const auto*... preference) { (load(*preference), ...); }, PREFERENCES);
}

template <class T>
void Preferences::load(const Preference<T>& preference) {
    try {
        // A throw from the file or from `read` happens before the map is touched, so this entry
        // stays absent and the fold goes on to the next preference.
        values_[preference.file] = preference.read(platform::ProtectedFile(path_of(preference.file)).read(), origin_);
    } catch (const std::exception&) {
        // Left without a value until the user saves one.
    }
}

std::string Preferences::path_of(std::string_view file) const { return utf8::path_text(utf8::to_path(folder_) / file); }

std::any Preferences::value_of(std::string_view file) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(file);
    return found == values_.end() ? std::any() : found->second;
}

void Preferences::save(std::string_view file, const std::function<Json(std::string_view origin)>& data,
                       std::any value) {
    platform::ProtectedFile(path_of(file)).write(data(origin_));
    std::lock_guard lock(mutex_);
    // On a first save the map keeps the view itself as its key, so `file` must point at text that
    // outlives the store.
    values_[file] = std::move(value);
}

bool Preferences::starts_at_login() const { return platform::login_item_registered(); }

void Preferences::set_starts_at_login(bool on) { platform::set_login_item(on); }

}  // namespace kestrune
