// The brand mark and the log switch: the window reduces them at run time from
// pixels drawn on the build machine (brand/draw.hpp), and a program of the build machine draws
// the icon files from the same drawing, so the mark is one design everywhere. The client itself
// never draws, and carries no drawing library.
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

// What the tray icon says of the connection: the mark as it is, the mark with an amber dot
// while a connection is being made, and the mark greyed while there is none.
enum class MarkState { connected, connecting, disconnected };

// The log switch's drawn size.
inline constexpr int SWITCH_WIDTH = 68, SWITCH_HEIGHT = 40;

// The brand mark as a size × size image, resized from one 128-pixel drawing.
Rgba brand_icon(int size = 64);

// The log switch resized from its drawing to width × height.
Rgba switch_image(bool on, int width, int height);

// Resizes with a Lanczos-3 filter, stretched over the reduction factor when reducing; input and
// output are straight (not premultiplied) RGBA.
Rgba resize_lanczos(const Rgba& image, int width, int height);

}  // namespace kestrune::brand
