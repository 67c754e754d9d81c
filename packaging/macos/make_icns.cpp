// Build-time program: writes the application bundle's icon file, drawn with the brand mark's own
// code, so the Finder and the Dock show the mark the window and the tray draw. Every image is a
// PNG, which every macOS the bundle supports reads. The mark sits on the system's icon grid (824
// of 1024 pixels, centred), so it looks as large as the icons beside it in the Dock. The mark
// is one 128-pixel drawing: the 256-pixel images are its enlargements, and the system enlarges
// further itself.
//
//   kestrune-make-icns OUT.icns
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ui/brand.hpp"

namespace {

using kestrune::ui::Rgba;

// The icon types and their pixel sizes; "ic11" to "ic13" are the double-density twins of 16, 32
// and 128 points.
struct Entry {
    const char* type;
    int size;
};
const Entry ENTRIES[] = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64}, {"ic07", 128},
                         {"ic08", 256}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}};

void put32be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The mark reduced to the icon grid's square, centred on a clear size × size image.
Rgba on_icon_grid(int size) {
    const int inner = (size * 824 + 512) / 1024;
    const Rgba mark = kestrune::ui::brand_icon(inner);
    Rgba out;
    out.width = out.height = size;
    out.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const int offset = (size - inner) / 2;
    for (int y = 0; y < inner; ++y)
        std::memcpy(&out.pixels[(static_cast<std::size_t>(y + offset) * size + offset) * 4],
                    &mark.pixels[static_cast<std::size_t>(y) * inner * 4], static_cast<std::size_t>(inner) * 4);
    return out;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Cairo writes PNG from its premultiplied native-endian ARGB.
std::string png_image(const Rgba& image) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto* px = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
            const unsigned a = px[3];
            auto pre = [a](unsigned v) { return (v * a + 127) / 255; };
            const std::uint32_t argb = (a << 24) | (pre(px[0]) << 16) | (pre(px[1]) << 8) | pre(px[2]);
            std::memcpy(data + y * stride + x * 4, &argb, 4);
        }
    }
    cairo_surface_mark_dirty(surface);
    std::string out;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append, &out);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestrune-make-icns OUT.icns\n";
        return 2;
    }
    try {
        // Big-endian throughout: "icns", the file's length, then each image as its type, its
        // length with these eight bytes, and the PNG.
        std::string body;
        for (const Entry& entry : ENTRIES) {
            const std::string png = png_image(on_icon_grid(entry.size));
            body.append(entry.type, 4);
            put32be(body, static_cast<std::uint32_t>(png.size() + 8));
            body += png;
        }
        std::string file = "icns";
        put32be(file, static_cast<std::uint32_t>(body.size() + 8));
        file += body;
        const std::string path = argv[1];
        const std::string part = path + ".part";
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.write(file.data(), static_cast<std::streamsize>(file.size()));
            if (!out.flush()) throw std::runtime_error("cannot write " + part);
        }
        if (std::rename(part.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "kestrune-make-icns: " << error.what() << "\n";
        return 1;
    }
}
