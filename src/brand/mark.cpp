/*
 * Turns the pixel arrays built into the client into images and has resize_lanczos bring each to
 * the size asked for.
 */
#include "brand/mark.hpp"

#include <iterator>

// MARK_PIXELS, SWITCH_OFF_PIXELS, SWITCH_ON_PIXELS: written by kestrune-make-masters.
#include "brand_masters.inc"

namespace kestrune::brand {

namespace {

// Copies the array, so `size` must equal width × height × 4: 65536 bytes for the 128-pixel mark.
Rgba image(int width, int height, const unsigned char* pixels, std::size_t size) {
    return {width, height, std::vector<std::uint8_t>(pixels, pixels + size)};
}

}  // namespace

Rgba brand_icon(int size) { return resize_lanczos(image(128, 128, MARK_PIXELS, std::size(MARK_PIXELS)), size, size); }

Rgba switch_image(bool on, int width, int height) {
    const Rgba drawn = on ? image(SWITCH_WIDTH, SWITCH_HEIGHT, SWITCH_ON_PIXELS, std::size(SWITCH_ON_PIXELS))
                          : image(SWITCH_WIDTH, SWITCH_HEIGHT, SWITCH_OFF_PIXELS, std::size(SWITCH_OFF_PIXELS));
    return resize_lanczos(drawn, width, height);
}

}  // namespace kestrune::brand
