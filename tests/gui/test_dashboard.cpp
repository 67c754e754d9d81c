// The dashboard's look: theme, drawn images, fonts, and screenshots a person can look at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_screenshot.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::ui::Tk;

// Both 1.0 and 1.333 must give 34x20, so the switch never shrinks below that size. Above 1.333 it
// grows in proportion: 1.667 is 1.25 times as much, so 34 becomes 42.5, rounded up to 43, and 20
// becomes 25.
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
    // Set before configure_dashboard, which sizes the images by the factor it finds, and put back
    // right after it. The finished images keep their pixel size, so the checks below still read
    // the 51x30 that the table above gives for 2.0.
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
    // The widget has to be packed and updated before it is measured; until then winfo reports a
    // size of 1.
    const std::string check = tk.child(".");
    tk.call({"ttk::checkbutton", check, "-style", "LogSwitch.TCheckbutton", "-text", "代理"});
    tk.call({"pack", check});
    tk.call({"update"});
    // The two probes lie 8 pixels in from the right and left edges at half height.
    const int width = std::stoi(tk.call_text({"winfo", "width", check}));
    const int middle = std::stoi(tk.call_text({"winfo", "height", check})) / 2;
    // The label text first, the switch after it.
    EXPECT_EQ(tk.call_text({check, "identify", "element", width - 8, middle}), "LogSwitch.indicator");
    EXPECT_EQ(tk.call_text({check, "identify", "element", 8, middle}), "label");
}

// Tk quietly substitutes another font for an unknown family, so only the list of installed
// families shows that one is missing.
TEST(Theme, FontFamilyIsInstalled) {
    Tk tk;
    const std::string family = kestrune::ui::font_family();
    bool found = false;
    for (const auto& name : kestrune::ui::items(tk.call({"font", "families"}))) found = found || name.text() == family;
    EXPECT_TRUE(found) << family << " is missing: the Chinese texts would not render";
}

using kestrune::gui_test::screenshot;

TEST(Dashboard, ScreenshotsIdleAndConnected) {
    Tk tk;
    kestrune::gui_test::FakeConnection connection;
    // Cleared before the window is made, because the window starts connecting by itself.
    connection.connecting.gate.clear();
    tk.call({"wm", "withdraw", "."});
    kestrune::ui::Window window(tk, connection.ports(), "开发版", true);
    tk.call({"wm", "deiconify", "."});
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return connection.connecting.calls == 1; }));
    window.toggle_connection();  // the idle picture: the automatic attempt ends cancelled
    // Opened only after the toggle, so that the attempt is already cancelled when it goes on and
    // cannot end connected.
    connection.connecting.gate.set();
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return !window.view().state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    const std::string idle = screenshot(tk, "dashboard-idle.png");

    // The gate is still open, so this attempt runs through without being held.
    window.start(kestrune::ui::Action::connect);
    ASSERT_TRUE(kestrune::gui_test::pump_until(
        tk, [&] { return window.view().state().connected && !window.view().state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    const std::string connected = screenshot(tk, "dashboard-connected.png");
    // file_size throws when the file is missing, so this also proves that the picture was written.
    EXPECT_TRUE(std::filesystem::file_size(idle) > 0);
    EXPECT_TRUE(std::filesystem::file_size(connected) > 0);
}

// Nothing is held or started here: the window's own first attempt has to bring it to connected.
TEST(Dashboard, ScreenshotWindowsLayout) {
    Tk tk;
    kestrune::gui_test::FakeConnection connection;
    tk.call({"wm", "withdraw", "."});
    kestrune::ui::Window window(tk, connection.ports(), "1.4.2", false);
    tk.call({"wm", "deiconify", "."});
    ASSERT_TRUE(kestrune::gui_test::pump_until(
        tk, [&] { return window.view().state().connected && !window.view().state().busy; }));
    kestrune::gui_test::pump_for(tk, 100ms);
    // Every widget fits the fixed window: the update card's bottom edge lies inside it.
    const int bottom = std::stoi(tk.call_text({"winfo", "rooty", window.view().update_panel()->update_check})) -
                       std::stoi(tk.call_text({"winfo", "rooty", "."})) +
                       std::stoi(tk.call_text({"winfo", "height", window.view().update_panel()->update_check}));
    // The rooty values are screen coordinates, so the window's own is taken off: a button at 700
    // with height 30 in a window at 100 ends at 630.
    EXPECT_LT(bottom, std::stoi(tk.call_text({"winfo", "height", "."})));
    EXPECT_GT(std::filesystem::file_size(screenshot(tk, "dashboard-windows-layout.png")), 0u);
}
