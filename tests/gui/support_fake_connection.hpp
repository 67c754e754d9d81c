// The window's connection for the GUI tests: the seven port fakes in one object, with nothing of
// its own but the ports it hands the window.
#pragma once

#include "support_fake_ports.hpp"
#include "ui/ports.hpp"

namespace kestrune::gui_test {

class FakeConnection : public FakeNodes,
                       public FakeActions,
                       public FakeUsage,
                       public FakePreferences,
                       public FakeDiagnostics,
                       public FakeUpdates,
                       public FakeDesktop {
public:
    FakeConnection() : FakeActions(static_cast<FakeNodes&>(*this)) {}

    ui::WindowPorts ports() { return {*this, *this, *this, *this, *this, *this, *this}; }
};

}  // namespace kestrune::gui_test
