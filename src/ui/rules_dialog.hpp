// The domain rules dialog: the lists of domains always sent direct and always blocked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/routing.hpp"
#include "ui/dialog.hpp"
#include "ui/dialog_list.hpp"
#include "ui/ports.hpp"

namespace kestrune::ui {

// The line of a list field's text (1 for the first, lines split at line feeds as the field
// shows them) that makes the list refused: the line of the entry past the limit, else the first
// line with an entry that is not a domain. None when the list is accepted.
std::optional<int> refused_line(std::string_view text);

class RulesDialog : public Dialog {
public:
    // The window's side of a save: stores `routing`, with any error box over `dialog`; true when
    // it was stored and the dialog may close.
    using Save = std::function<bool(const Routing& routing, const std::string& dialog)>;

    // Modal: it holds the application's input grab while it is open.
    RulesDialog(Tk& tk, const PreferencesPort& port, Scale scale, bool mac, Save save);
    ~RulesDialog() override { close(); }

    void save();
    // Escape and the window's close: with edits not saved, asks before it throws them away.
    void escape() override;

    static constexpr const char* DISCARD_QUESTION = "域名规则有未保存的修改。\n确定放弃这些修改吗？";

    // While open: the toplevel, the two lists and the buttons.
    std::string dialog, direct_text, block_text, save_button, cancel_button;

private:
    // Sized by its content; the minimum is what the labels, the button and a few lines need.
    ToplevelForm form() const override { return {.title = std::string(dialog_entry(DialogKind::rules).title)}; }
    void build(const std::string& top) override;
    std::string first_focus() const override { return direct_text; }
    void opened() override { grab_when_viewable(); }
    void grab_when_viewable();
    // Selects line `line` of the field `text` and shows it, with the keyboard there.
    void point_at(const std::string& text, int line);

    // The fields differ from what they showed when the dialog opened.
    bool changed();

    const PreferencesPort& port_;
    Save save_;
    Routing routing_;                           // taken once, when the dialog opens
    std::string opened_direct_, opened_block_;  // the fields' texts as it opened
};

}  // namespace kestrune::ui
