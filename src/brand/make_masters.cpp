// Build-time program: writes the drawings of the brand mark (128 pixels) and the log switch as
// the pixel arrays the client is built with, so the client needs no drawing library.
//
//   kestrune-make-masters OUT.inc
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "brand/draw.hpp"

namespace {

void array(std::ostream& out, const char* name, const kestrune::brand::Rgba& image) {
    out << "// " << image.width << " x " << image.height << ", straight RGBA.\n";
    out << "inline constexpr unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        out << (i % 24 ? "" : "\n   ") << ' ' << static_cast<unsigned>(image.pixels[i]) << ',';
    out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestrune-make-masters OUT.inc\n";
        return 2;
    }
    try {
        std::ostringstream text;
        text << "// Written by kestrune-make-masters from the brand drawings.\n";
        array(text, "MARK_PIXELS", kestrune::brand::draw_mark(128));
        array(text, "SWITCH_OFF_PIXELS", kestrune::brand::draw_switch(false));
        array(text, "SWITCH_ON_PIXELS", kestrune::brand::draw_switch(true));
        kestrune::brand::write_file(argv[1], text.str());
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "kestrune-make-masters: " << error.what() << "\n";
        return 1;
    }
}
