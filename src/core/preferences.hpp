// The stored routing: routing.dat read once at the start and replaced whole by a save.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/ports.hpp"
#include "core/routing.hpp"
#include "platform/family.hpp"

namespace kestrune {

class Preferences : public virtual RoutingPort {
public:
    // Reads routing.dat in `folder`; an unreadable one leaves no routing in force, so that
    // connecting fails with invalid_routing until the user saves one.
    explicit Preferences(const std::string& folder);
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    std::optional<std::string> routing_mode() const override;
    std::optional<Routing> routing() const override;
    // A failed write propagates and leaves the routing in force unchanged.
    void save_routing(const Routing& routing) override;

private:
    platform::ProtectedFile storage_;
    mutable std::mutex mutex_;
    std::optional<Routing> routing_;
};

}  // namespace kestrune
