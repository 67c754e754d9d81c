// The dashboard's look: theme, drawn images, fonts, and screenshots a person can look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_screenshot.hpp"
#include "ui/brand.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::ui::Rgba;
using kestrune::ui::Tk;

namespace {

const unsigned char* pixel(const Rgba& image, int x, int y) {
    return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

}  // namespace

TEST(Theme, SwitchSizeFollowsTheScalingFactor) {
    struct Case {
        double scaling;
        int width, height;
    };
    const Case cases[] = {
        {1.0, 34, 20}, {1.3333333333333333, 34, 20}, {1.6666666666666667, 43, 25},
        {2.0, 51, 30}, {2.6666666666666665, 68, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaling);
        const auto [width, height] = kestrune::ui::log_switch_size(c.scaling);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

TEST(Theme, SwitchImagesAreMadeAtTheToolkitsScaling) {
    Tk tk;
    // The factor belongs to the display, which later interpreters of this process share.
    const std::string before = tk.call_text({"tk", "scaling"});
    tk.call({"tk", "scaling", 2.0});
    const auto images = kestrune::ui::configure_dashboard(tk);
    tk.call({"tk", "scaling", std::stod(before)});
    for (const auto& image : images) {
        EXPECT_EQ(tk.call_text({"image", "width", image}), "51");
        EXPECT_EQ(tk.call_text({"image", "height", image}), "30");
    }
    EXPECT_EQ(tk.call_text({"ttk::style", "theme", "use"}), "clam");
    // Disabled must win over pressed and hovered, so it comes first.
    EXPECT_EQ(tk.call_text({"ttk::style", "map", "Primary.TButton", "-background"}),
              "disabled #edf2f6 pressed #076359 active #076359");
    const std::string check = tk.child(".");
    tk.call({"ttk::checkbutton", check, "-style", "LogSwitch.TCheckbutton", "-text", "代理"});
    tk.call({"pack", check});
    tk.call({"update"});
    const int width = std::stoi(tk.call_text({"winfo", "width", check}));
    const int middle = std::stoi(tk.call_text({"winfo", "height", check})) / 2;
    // The label text first, the switch after it.
    EXPECT_EQ(tk.call_text({check, "identify", "element", width - 8, middle}), "LogSwitch.indicator");
    EXPECT_EQ(tk.call_text({check, "identify", "element", 8, middle}), "label");
}

TEST(Theme, FontFamilyIsInstalled) {
    Tk tk;
    const std::string family = kestrune::ui::font_family();
    bool found = false;
    for (const auto& name : kestrune::ui::items(tk.call({"font", "families"}))) found = found || name.text() == family;
    EXPECT_TRUE(found) << family << " is missing: the Chinese texts would not render";
}

TEST(Brand, MarkIsOneDrawingAtEverySize) {
    // 256: the largest image of the Windows icon file, drawn at its size rather than enlarged.
    for (int size : {54, 64, 256}) {
        SCOPED_TRACE(size);
        const Rgba mark = kestrune::ui::brand_icon(size);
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

TEST(Brand, ReductionNeverDarkensAHardEdge) {
    // A white square on transparency: the filter's ringing lifts colour above alpha in
    // premultiplied form, which must clamp to white rather than wrap to a dark fringe.
    Rgba image{40, 40, std::vector<unsigned char>(40 * 40 * 4, 0)};
    for (int y = 10; y < 30; ++y)
        for (int x = 10; x < 30; ++x) {
            unsigned char* px = &image.pixels[(static_cast<std::size_t>(y) * 40 + x) * 4];
            px[0] = px[1] = px[2] = px[3] = 255;
        }
    const Rgba small = kestrune::ui::resize_lanczos(image, 13, 13);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 13; ++x) {
            const unsigned char* px = pixel(small, x, y);
            if (px[3] < 8) continue;  // too faint for its colour to mean anything
            EXPECT_GE(px[0], 240) << x << "," << y;
            EXPECT_GE(px[1], 240) << x << "," << y;
            EXPECT_GE(px[2], 240) << x << "," << y;
        }
}

using kestrune::gui_test::screenshot;

TEST(Dashboard, ScreenshotsIdleAndConnected) {
    Tk tk;
    kestrune::gui_test::FakeConnection connection;
    connection.connecting.gate.clear();
    tk.call({"wm", "withdraw", "."});
    kestrune::ui::Window window(tk, connection, "开发版", true);
    tk.call({"wm", "deiconify", "."});
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    window.action_cancel().set();  // the idle picture: the automatic attempt ends cancelled
    connection.connecting.gate.set();
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return !window.state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    const std::string idle = screenshot(tk, "dashboard-idle.png");

    window.start(kestrune::ui::Action::connect);
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return window.state().connected && !window.state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    const std::string connected = screenshot(tk, "dashboard-connected.png");
    EXPECT_TRUE(std::filesystem::file_size(idle) > 0);
    EXPECT_TRUE(std::filesystem::file_size(connected) > 0);
}

TEST(Dashboard, ScreenshotWindowsLayout) {
    Tk tk;
    kestrune::gui_test::FakeConnection connection;
    tk.call({"wm", "withdraw", "."});
    kestrune::ui::Window window(tk, connection, "1.4.2", false);
    tk.call({"wm", "deiconify", "."});
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return window.state().connected && !window.state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    // Every widget fits the fixed window: the update card's bottom edge lies inside it.
    const int bottom = std::stoi(tk.call_text({"winfo", "rooty", window.update_panel()->update_check})) -
                       std::stoi(tk.call_text({"winfo", "rooty", "."})) +
                       std::stoi(tk.call_text({"winfo", "height", window.update_panel()->update_check}));
    EXPECT_LT(bottom, std::stoi(tk.call_text({"winfo", "height", "."})));
    EXPECT_GT(std::filesystem::file_size(screenshot(tk, "dashboard-windows-layout.png")), 0u);
}
