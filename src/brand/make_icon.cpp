// Build-time program: writes the Windows icon file of the executables and the installer, drawn
// with the brand mark's own code. 16 to 64 pixels as 32-bit bitmaps (what every part of the
// shell reads), 256 as PNG (what the shell expects at that size). With a second name it also
// writes the installer's side pictures into a folder: the mark on the brand's navy, 164 × 314 as
// the installer's pages expect it at 96 dpi, and drawn again at 125, 150, 175 and 200 % so that
// the installer shows the one for the display's scale at its own pixel size
// (installer-side-{percent}.bmp).
//
// With --state it writes one of the tray's two other icons instead (the mark while connecting,
// and greyed), at the sizes the notification area asks for at 100 % to 300 % scaling.
//
// Given a name ending in ".icns" it writes the macOS application bundle's icon file instead:
// every image a PNG, the mark on the system's icon grid (824 of 1024 pixels, centred) so that it
// looks as large as the icons beside it in the Dock. The mark is one 128-pixel drawing: its
// 256-pixel images are enlargements, and the system enlarges further itself.
//
//   kestrune-make-icon OUT.ico [SIDE-FOLDER]
//   kestrune-make-icon --state connecting|disconnected OUT.ico
//   kestrune-make-icon OUT.icns
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brand/draw.hpp"
#include "brand/mark.hpp"

namespace {

using kestrune::brand::MarkState;
using kestrune::brand::Rgba;
using kestrune::brand::write_file;

// The mark at `size`: resized from the client's own 128-pixel drawing, or drawn at its size when
// larger, rather than blown up.
Rgba mark_at(int size) { return size > 128 ? kestrune::brand::draw_mark(size) : kestrune::brand::brand_icon(size); }

// The tray's icon in another state, reduced from the same 128-pixel grid as the mark.
Rgba state_at(int size, MarkState state) {
    return kestrune::brand::resize_lanczos(kestrune::brand::draw_mark(128, state), size, size);
}

const std::vector<int> SIZES = {16, 20, 24, 32, 40, 48, 64, 256};
// The small-icon sizes of 100, 125, 150, 200, 250 and 300 % scaling.
const std::vector<int> TRAY_SIZES = {16, 20, 24, 32, 40, 48};

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, unsigned long v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}

// An icon image as a bitmap: the header says twice the height (colour rows, then the mask),
// rows bottom to top, BGRA, then the 1-bit mask with its rows padded to 4 bytes.
std::string bitmap_image(const Rgba& image) {
    std::string out;
    const int w = image.width, h = image.height;
    const int mask_row = ((w + 31) / 32) * 4;
    put32(out, 40);
    put32(out, w);
    put32(out, 2UL * h);
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, static_cast<unsigned long>(w) * h * 4 + static_cast<unsigned long>(mask_row) * h);
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const auto* px = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            out += static_cast<char>(px[2]);
            out += static_cast<char>(px[1]);
            out += static_cast<char>(px[0]);
            out += static_cast<char>(px[3]);
        }
    }
    // Set bits are transparent for readers that ignore the alpha channel.
    for (int y = h - 1; y >= 0; --y) {
        std::string row(static_cast<std::size_t>(mask_row), '\0');
        for (int x = 0; x < w; ++x)
            if (image.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + 3] == 0)
                row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        out += row;
    }
    return out;
}

const int SIDE_SCALES[] = {100, 125, 150, 175, 200};

// The side picture at `percent`: a 24-bit bitmap file, rows bottom to top, each padded to 4
// bytes. Its corner is navy: the installer fills what a larger control leaves with that colour.
std::string side_picture(int percent) {
    const auto scaled = [percent](int v) { return (v * percent + 50) / 100; };
    const int w = scaled(164), h = scaled(314), mark_size = scaled(96), left = (w - mark_size) / 2, top = scaled(72);
    const std::uint8_t navy[3] = {0x11, 0x2a, 0x47};
    const Rgba mark = mark_at(mark_size);
    const int row = (w * 3 + 3) / 4 * 4;
    std::string out;
    out += "BM";
    put32(out, 14 + 40 + static_cast<unsigned long>(row) * h);
    put32(out, 0);
    put32(out, 14 + 40);
    put32(out, 40);
    put32(out, w);
    put32(out, h);
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);
    put32(out, static_cast<unsigned long>(row) * h);
    for (int i = 0; i < 4; ++i) put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::string line(static_cast<std::size_t>(row), '\0');
        for (int x = 0; x < w; ++x) {
            std::uint8_t rgb[3] = {navy[0], navy[1], navy[2]};
            const int mx = x - left, my = y - top;
            if (mx >= 0 && my >= 0 && mx < mark_size && my < mark_size) {
                const auto* px = &mark.pixels[(static_cast<std::size_t>(my) * mark_size + mx) * 4];
                for (int c = 0; c < 3; ++c)
                    rgb[c] = static_cast<std::uint8_t>((px[c] * px[3] + rgb[c] * (255 - px[3]) + 127) / 255);
            }
            for (int c = 0; c < 3; ++c) line[static_cast<std::size_t>(x) * 3 + c] = static_cast<char>(rgb[2 - c]);
        }
        out += line;
    }
    return out;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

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

// The mark reduced to the icon grid's square, centred on a clear size × size image.
Rgba on_icon_grid(int size) {
    const int inner = (size * 824 + 512) / 1024;
    const Rgba mark = mark_at(inner);
    Rgba out;
    out.width = out.height = size;
    out.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    const int offset = (size - inner) / 2;
    for (int y = 0; y < inner; ++y)
        std::memcpy(&out.pixels[(static_cast<std::size_t>(y + offset) * size + offset) * 4],
                    &mark.pixels[static_cast<std::size_t>(y) * inner * 4], static_cast<std::size_t>(inner) * 4);
    return out;
}

void put32be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Big-endian throughout: "icns", the file's length, then each image as its type, its length
// with these eight bytes, and the PNG. "ic11" to "ic13" are the double-density twins of 16, 32
// and 128 points.
std::string icns_file() {
    struct Entry {
        const char* type;
        int size;
    };
    const Entry entries[] = {{"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128},
                             {"ic08", 256}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256}};
    std::string body;
    for (const Entry& entry : entries) {
        const std::string png = png_image(on_icon_grid(entry.size));
        body.append(entry.type, 4);
        put32be(body, static_cast<std::uint32_t>(png.size() + 8));
        body += png;
    }
    std::string file = "icns";
    put32be(file, static_cast<std::uint32_t>(body.size() + 8));
    return file + body;
}

// An icon file of the images at `sizes`: bitmaps, but PNG from 256 pixels up.
std::string ico_file(const std::vector<int>& sizes, const std::function<Rgba(int)>& image_at) {
    std::vector<std::string> images;
    for (int size : sizes) {
        const Rgba image = image_at(size);
        images.push_back(size >= 256 ? png_image(image) : bitmap_image(image));
    }
    std::string file;
    put16(file, 0);
    put16(file, 1);
    put16(file, static_cast<unsigned>(images.size()));
    unsigned long offset = 6 + 16 * images.size();
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        // 256 is written as 0: the field is one byte.
        file += static_cast<char>(size >= 256 ? 0 : size);
        file += static_cast<char>(size >= 256 ? 0 : size);
        file += '\0';
        file += '\0';
        put16(file, 1);
        put16(file, 32);
        put32(file, images[i].size());
        put32(file, offset);
        offset += images[i].size();
    }
    for (const auto& image : images) file += image;
    return file;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--state") {
        const std::string state = argv[2];
        if (state != "connecting" && state != "disconnected") {
            std::cerr << "kestrune-make-icon: --state takes connecting or disconnected\n";
            return 2;
        }
        const MarkState mark = state == "connecting" ? MarkState::connecting : MarkState::disconnected;
        try {
            write_file(argv[3], ico_file(TRAY_SIZES, [mark](int size) { return state_at(size, mark); }));
            return 0;
        } catch (const std::exception& error) {
            std::cerr << "kestrune-make-icon: " << error.what() << "\n";
            return 1;
        }
    }
    if (argc == 2 && ends_with(argv[1], ".icns")) {
        try {
            write_file(argv[1], icns_file());
            return 0;
        } catch (const std::exception& error) {
            std::cerr << "kestrune-make-icon: " << error.what() << "\n";
            return 1;
        }
    }
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: kestrune-make-icon OUT.ico [SIDE-FOLDER] | kestrune-make-icon --state STATE OUT.ico | "
                     "kestrune-make-icon OUT.icns\n";
        return 2;
    }
    try {
        write_file(argv[1], ico_file(SIZES, mark_at));
        if (argc == 3)
            for (int percent : SIDE_SCALES)
                write_file(std::string(argv[2]) + "/installer-side-" + std::to_string(percent) + ".bmp",
                           side_picture(percent));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "kestrune-make-icon: " << error.what() << "\n";
        return 1;
    }
}
