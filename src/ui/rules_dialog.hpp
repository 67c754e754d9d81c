// The domain rules dialog: the lists of domains always sent direct and always blocked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/routing.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/tk.hpp"

namespace kestrune::ui {

class Window;

class RulesDialog {
public:
    // Modal: it holds the application's input grab while it is open.
    explicit RulesDialog(Window& window);
    ~RulesDialog();
    RulesDialog(const RulesDialog&) = delete;
    RulesDialog& operator=(const RulesDialog&) = delete;

    bool exists();
    void raise();
    void save();

    std::string dialog, direct_text, block_text, save_button;

private:
    void grab_when_viewable();

    Window& window_;
    Tk& tk_;
    const Routing routing_;  // taken once, when the dialog opens
    DialogScope scope_;
};

}  // namespace kestrune::ui
