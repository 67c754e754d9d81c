// The store of every preference of core/preference_list.hpp: each read once from its file in the
// data folder when the store is made, and replaced whole by a save; and starting with the system,
// which the system itself keeps (platform/login_item.hpp).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "core/preference_list.hpp"

namespace kestrune {

class Preferences : public PreferencesPort, public DesktopPort {
public:
    // Reads every stored preference in `folder`; `origin` is the service's, for the choices that
    // hold for one origin. A preference that cannot be read is left without a value.
    Preferences(std::string folder, std::string origin);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    bool starts_at_login() const override;
    void set_starts_at_login(bool on) override;

protected:
    std::any value_of(std::string_view file) const override;
    // A failed write propagates and leaves the value in force unchanged.
    void save(std::string_view file, const std::function<Json(std::string_view origin)>& data, std::any value) override;

private:
    template <class T>
    void load(const Preference<T>& preference);
    std::string path_of(std::string_view file) const;

    const std::string folder_;
    const std::string origin_;
    mutable std::mutex mutex_;
    std::map<std::string_view, std::any> values_;  // by file; absent: no value
};

}  // namespace kestrune
