// Pictures of windows for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "ui/tk.hpp"

namespace kestrune::gui_test {

// Saves a toplevel (the main window by default) as PNG with ImageMagick; returns the path.
inline std::string screenshot(ui::Tk& tk, const std::string& name, const std::string& toplevel = ".") {
    tk.call({"update"});
    const std::filesystem::path folder = std::filesystem::path(KESTRUNE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / name).string();
    const std::string window = tk.call_text({"winfo", "id", toplevel});
    platform::ProcessOptions import;
    import.argv = {"/usr/bin/import", "-window", window, path};
    auto shot = platform::Process::start(import);
    EXPECT_EQ(shot->wait(), 0);
    return path;
}

}  // namespace kestrune::gui_test
