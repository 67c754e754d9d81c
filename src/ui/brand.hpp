// Images drawn at run time: the brand mark and the two states of the log switch.
#pragma once

#include "ui/tk.hpp"

namespace kestrune::ui {

// The brand mark as a size × size image, reduced from one 128-pixel drawing.
Rgba brand_icon(int size = 64);

// The log switch drawn at 68 × 40, reduced to width × height.
Rgba switch_image(bool on, int width, int height);

// Resizes with a Lanczos-3 filter; input and output are straight (not premultiplied) RGBA.
Rgba resize_lanczos(const Rgba& image, int width, int height);

}  // namespace kestrune::ui
