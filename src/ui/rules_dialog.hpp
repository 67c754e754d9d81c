// The domain rules dialog: the lists of domains always sent direct and always blocked.
#pragma once

#include <functional>
#include <string>

#include "core/routing.hpp"
#include "ui/ports.hpp"
#include "ui/widgets.hpp"

namespace kestrune::ui {

class RulesDialog : public Dialog {
public:
    // The window's side of a save: stores `routing`, with any error box over `dialog`; true when
    // it was stored and the dialog may close.
    using Save = std::function<bool(const Routing& routing, const std::string& dialog)>;

    // Modal: it holds the application's input grab while it is open.
    RulesDialog(Tk& tk, const RoutingPort& port, Save save);
    ~RulesDialog() override { close(); }

    void save();

    // While open: the toplevel, the two lists and the button.
    std::string dialog, direct_text, block_text, save_button;

private:
    ToplevelSpec spec() const override { return {"", "域名规则", "", 0, 0, "."}; }
    void build(const std::string& top) override;
    std::string first_focus() const override { return direct_text; }
    void opened() override { grab_when_viewable(); }
    void grab_when_viewable();

    const RoutingPort& port_;
    Save save_;
    Routing routing_;  // taken once, when the dialog opens
};

}  // namespace kestrune::ui
