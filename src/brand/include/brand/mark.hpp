// The brand mark and the log switch, drawn with cairo alone: the window and the tray draw them
// at run time, and a program of the build machine draws the Windows icon file from the same code,
// so the mark is one design everywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrune::brand {

// An RGBA image, rows top to bottom, 4 bytes a pixel, not premultiplied.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// The brand mark as a size × size image, reduced from one 128-pixel drawing.
Rgba brand_icon(int size = 64);

// The log switch drawn at 68 × 40, reduced to width × height.
Rgba switch_image(bool on, int width, int height);

// Resizes with a Lanczos-3 filter; input and output are straight (not premultiplied) RGBA.
Rgba resize_lanczos(const Rgba& image, int width, int height);

}  // namespace kestrune::brand
