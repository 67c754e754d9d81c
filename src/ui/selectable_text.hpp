// A line of text that looks and wraps like a label of the given style but lets a person select
// and copy it: drag to select, the platform's copy keys, and a context menu.
#pragma once

#include <functional>
#include <string>

#include "ui/tk.hpp"

namespace kestrune::ui {

struct SelectableText {
    std::string frame;  // what to pack: it keeps the size a label of the text would ask for
    std::string text;   // the read-only text widget inside
};

// Shows the toolkit variable `variable` in the look of the label style `style`, wrapped at
// `wraplength` pixels, and follows every change of the variable. The height never drops below
// `min_lines` lines, so a text that later takes that many does not move what is below it.
// A double click selects the whole run of characters between spaces (a code, an address). The
// keyboard reaches it as any read-only text (`read_only_keys`, with `mac` and a focus `ring`).
// It asks for `wraplength` pixels of width; given more (packed to fill), its lines are as long
// as the room. `on_change` runs with each new text, once the frame has taken its new height.
SelectableText selectable_text(Tk& tk, const std::string& parent, const std::string& variable, const char* style,
                               int wraplength, int min_lines = 1, bool mac = false, int ring = 1,
                               std::function<void(const std::string&)> on_change = {});

}  // namespace kestrune::ui
