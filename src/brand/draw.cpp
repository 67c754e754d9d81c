// The brand drawings with cairo; the build machine runs them (see draw.hpp).
#include "brand/draw.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace kestrune::brand {

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

struct Canvas {
    Surface surface;
    Context cr;
    Canvas(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy),
          cr(cairo_create(surface.get()), cairo_destroy) {
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("windows_operation_failed");
    }
};

void colour(cairo_t* cr, std::uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

// Boxes name their first and last pixel, both inside the shape, so the covered area runs
// from the first pixel's edge to the far edge of the last one.
void rounded_box(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
    const double left = x0, top = y0, right = x1 + 1, bottom = y1 + 1;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, top + radius, radius, -std::numbers::pi / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, std::numbers::pi / 2);
    cairo_arc(cr, left + radius, bottom - radius, radius, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, left + radius, top + radius, radius, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

void disc(cairo_t* cr, double x, double y, double r, std::uint32_t rgb) {
    cairo_new_path(cr);
    cairo_arc(cr, x + 0.5, y + 0.5, r + 0.5, 0, 2 * std::numbers::pi);
    colour(cr, rgb);
    cairo_fill(cr);
}

// Cairo keeps premultiplied native-endian ARGB; the toolkit and icon files want straight RGBA.
Rgba straight_rgba(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    Rgba out;
    out.width = cairo_image_surface_get_width(surface);
    out.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            std::uint32_t argb;
            std::memcpy(&argb, data + y * stride + x * 4, 4);
            const unsigned a = argb >> 24;
            unsigned char* px = &out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 4];
            px[3] = static_cast<unsigned char>(a);
            for (int c = 0; c < 3; ++c) {
                const unsigned v = (argb >> (16 - 8 * c)) & 0xff;
                // Never above alpha where cairo drew; clamped all the same.
                px[c] = a == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (v * 255 + a / 2) / a));
            }
        }
    }
    return out;
}

// The mark's colours: its own, and the greyed set of the tray's "not connected" icon, whose
// lightness steps follow the mark's so that it reads as the same shape.
struct Palette {
    std::uint32_t outline, fill, track, knob;
};
constexpr Palette MARK_COLOURS{0x31506d, 0x112a47, 0x94f2dc, 0xffffff};
constexpr Palette GREYED_COLOURS{0x858585, 0x5e5e5e, 0xb9b9b9, 0xe0e0e0};
// The "connecting" dot, ringed in the mark's navy so it stays apart from the mark beneath.
constexpr std::uint32_t CONNECTING_DOT = 0xf5b53d;

}  // namespace

Rgba draw_mark(int size, MarkState state) {
    const Palette& palette = state == MarkState::disconnected ? GREYED_COLOURS : MARK_COLOURS;
    Canvas canvas(size, size);
    cairo_t* cr = canvas.cr.get();
    cairo_scale(cr, size / 128.0, size / 128.0);
    // The 2-pixel outline lies inside the box: outline colour over the whole shape, then the
    // fill over the shape shrunk by the outline's width.
    rounded_box(cr, 2, 2, 125, 125, 29);
    colour(cr, palette.outline);
    cairo_fill(cr);
    rounded_box(cr, 4, 4, 123, 123, 27);
    colour(cr, palette.fill);
    cairo_fill(cr);

    cairo_set_line_width(cr, 12);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, 34.5, 90.5);
    cairo_line_to(cr, 34.5, 62.5);
    cairo_line_to(cr, 66.5, 32.5);
    cairo_line_to(cr, 95.5, 32.5);
    colour(cr, palette.track);
    cairo_stroke(cr);
    cairo_move_to(cr, 66.5, 61.5);
    cairo_line_to(cr, 92.5, 87.5);
    colour(cr, palette.knob);
    cairo_stroke(cr);

    disc(cr, 34, 90, 9, palette.track);
    disc(cr, 95, 32, 9, palette.track);
    disc(cr, 66, 61, 11, palette.knob);
    disc(cr, 92, 87, 9, palette.knob);
    if (state == MarkState::connecting) {
        // Large enough to stay a dot of its own at 16 pixels (about 6 of them across).
        disc(cr, 98, 98, 29, palette.fill);
        disc(cr, 98, 98, 22, CONNECTING_DOT);
    }
    return straight_rgba(canvas.surface.get());
}

Rgba draw_switch(bool on) {
    Canvas canvas(SWITCH_WIDTH, SWITCH_HEIGHT);
    cairo_t* cr = canvas.cr.get();
    rounded_box(cr, 1, 5, 67, 35, 15);
    colour(cr, on ? 0x9cdbce : 0xc4d1dc);
    cairo_fill(cr);
    const double s = on ? 35 : 3;
    cairo_new_path(cr);
    cairo_arc(cr, s + 13.5, 20.5, 13.5, 0, 2 * std::numbers::pi);
    colour(cr, on ? 0x08776a : 0xffffff);
    cairo_fill(cr);
    return straight_rgba(canvas.surface.get());
}

void write_file(const std::string& path, const std::string& bytes) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + part);
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace kestrune::brand
