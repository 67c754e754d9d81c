// The drawings of the brand mark and the log switch, with cairo: run on the build machine, which
// writes them into the client (kestrune-make-masters) and draws the icon files from them.
#pragma once

#include "brand/mark.hpp"

namespace kestrune::brand {

// The mark drawn on its 128-pixel grid at size × size (128 for the client's own image).
Rgba draw_mark(int size);

// The log switch, off or on, at its drawn size.
Rgba draw_switch(bool on);

}  // namespace kestrune::brand
