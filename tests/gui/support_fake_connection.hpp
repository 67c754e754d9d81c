// The window's connection for the GUI tests: the seven port fakes joined, with nothing of its own.
#pragma once

#include "support_fake_ports.hpp"
#include "ui/ports.hpp"

namespace kestrune::gui_test {

class FakeConnection : public ui::ConnectionPort,
                       public FakeNodes,
                       public FakeActions,
                       public FakeUsage,
                       public FakePreferences,
                       public FakeDiagnostics,
                       public FakeUpdates,
                       public FakeDesktop {
public:
    FakeConnection() : FakeActions(static_cast<FakeNodes&>(*this)) {}
};

}  // namespace kestrune::gui_test
