// The drawings of the brand mark and the log switch, with cairo: run on the build machine, which
// writes them into the client (kestrune-make-masters) and draws the icon files from them.
#pragma once

#include <string>

#include "brand/mark.hpp"

namespace kestrune::brand {

// The mark drawn on its 128-pixel grid at size × size (128 for the client's own image), in the
// look of `state` (the tray's other two icons).
Rgba draw_mark(int size, MarkState state = MarkState::connected);

// The log switch, off or on, at its drawn size.
Rgba draw_switch(bool on);

// Writes a build-machine program's output whole: beside the target, then renamed, so a failed
// run leaves no half file for the build. A runtime_error when it cannot.
void write_file(const std::string& path, const std::string& bytes);

}  // namespace kestrune::brand
