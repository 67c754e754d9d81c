// The brand mark and the log switch as the client resizes them from the drawings it is built with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "brand/draw.hpp"
#include "brand/mark.hpp"

using kestrune::brand::Rgba;

namespace {

const unsigned char* pixel(const Rgba& image, int x, int y) {
    return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

}  // namespace

TEST(Brand, MarkIsOneDrawingAtEverySize) {
    // 54 and 108: the window's image at 1.0 and 2.0 scaling; 64: the default; 256: the largest
    // image of the icon files, drawn at its size rather than enlarged.
    struct Case {
        int size;
        Rgba mark;
    };
    const std::vector<Case> cases = {{54, kestrune::brand::brand_icon(54)},
                                     {64, kestrune::brand::brand_icon(64)},
                                     {108, kestrune::brand::brand_icon(108)},
                                     {256, kestrune::brand::draw_mark(256)}};
    for (const auto& [size, mark] : cases) {
        SCOPED_TRACE(size);
        ASSERT_EQ(mark.width, size);
        ASSERT_EQ(mark.height, size);
        EXPECT_EQ(pixel(mark, 0, 0)[3], 0) << "the rounded corner is transparent";
        // Left of the polyline, inside the badge: the navy fill.
        const unsigned char* fill = pixel(mark, size * 12 / 128, size / 2);
        EXPECT_EQ(fill[3], 255);
        EXPECT_NEAR(fill[0], 0x11, 6);
        EXPECT_NEAR(fill[1], 0x2a, 6);
        EXPECT_NEAR(fill[2], 0x47, 6);
        // The white disc at (66, 61).
        const unsigned char* knob = pixel(mark, size * 66 / 128, size * 61 / 128);
        EXPECT_GT(knob[0], 235);
        EXPECT_GT(knob[2], 235);
    }
}

TEST(Brand, TheSwitchAtItsDrawnSizeIsItsDrawing) {
    // 2.0 scaling asks for exactly the drawn size: any change there is the filter's own doing,
    // such as a light line above the track or coloured dots at its ends.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        const Rgba drawn = kestrune::brand::draw_switch(on);
        const Rgba shown =
            kestrune::brand::switch_image(on, kestrune::brand::SWITCH_WIDTH, kestrune::brand::SWITCH_HEIGHT);
        ASSERT_EQ(shown.width, drawn.width);
        ASSERT_EQ(shown.height, drawn.height);
        int worst = 0;
        for (std::size_t i = 0; i < drawn.pixels.size(); ++i)
            if (drawn.pixels[i | 3] > 0 || (i & 3) == 3)
                worst = std::max(worst, std::abs(drawn.pixels[i] - shown.pixels[i]));
        EXPECT_LE(worst, 1);
    }
}

TEST(Brand, ReductionNeverDarkensAHardEdge) {
    // A white square on transparency: the filter's ringing lifts colour above alpha in
    // premultiplied form, which must clamp to white rather than wrap to a dark fringe.
    Rgba image{40, 40, std::vector<unsigned char>(40 * 40 * 4, 0)};
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x) {
            unsigned char* px = &image.pixels[(static_cast<std::size_t>(y) * 40 + x) * 4];
            px[0] = px[1] = px[2] = px[3] = 255;
        }
    const Rgba small = kestrune::brand::resize_lanczos(image, 13, 13);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 13; ++x) {
            const unsigned char* px = pixel(small, x, y);
            if (px[3] < 8) continue;  // too faint for its colour to mean anything
            EXPECT_GE(px[0], 240) << x << "," << y;
            EXPECT_GE(px[1], 240) << x << "," << y;
            EXPECT_GE(px[2], 240) << x << "," << y;
        }
}

TEST(Brand, TheTrayStatesAreTheMarkWithADotAndTheMarkGreyed) {
    using kestrune::brand::MarkState;
    // The sizes of the tray at 100 % and 200 %, reduced from the 128-pixel drawings as the icon
    // files are.
    for (int size : {16, 32}) {
        SCOPED_TRACE(size);
        const auto at = [size](MarkState state) {
            return kestrune::brand::resize_lanczos(kestrune::brand::draw_mark(128, state), size, size);
        };
        const Rgba connected = at(MarkState::connected), connecting = at(MarkState::connecting),
                   greyed = at(MarkState::disconnected);
        EXPECT_EQ(connected.pixels, kestrune::brand::brand_icon(size).pixels) << "connected is the mark itself";

        const auto amber = [](const unsigned char* px) { return px[3] > 200 && px[0] > 200 && px[2] < 120; };
        int amber_connecting = 0, amber_connected = 0;
        for (int y = size / 2; y < size; ++y)
            for (int x = size / 2; x < size; ++x) {
                amber_connecting += amber(pixel(connecting, x, y));
                amber_connected += amber(pixel(connected, x, y));
            }
        // A dot a person can see in the corner: several pixels even at 16.
        EXPECT_GE(amber_connecting, size * size / 32);
        EXPECT_EQ(amber_connected, 0);

        // Greyed: no colour anywhere, the same outline (transparent corners, opaque inside).
        int spread = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const unsigned char* px = pixel(greyed, x, y);
                if (px[3] == 0) continue;
                spread = std::max({spread, std::abs(px[0] - px[1]), std::abs(px[1] - px[2])});
                EXPECT_NEAR(px[3], pixel(connected, x, y)[3], 2) << x << "," << y;
            }
        EXPECT_LE(spread, 1);
    }
}
