#include "platform/stored_file.hpp"

namespace kestrune::platform {
namespace {

// Split by hand: on Windows a std::filesystem::path built from UTF-8 text would be read in the
// ANSI code page.
std::pair<std::string, std::string> split_folder(const std::string& target) {
    auto slash = target.find_last_of("/\\");
    if (slash == std::string::npos) return {".", target};
    return {slash == 0 ? target.substr(0, 1) : target.substr(0, slash), target.substr(slash + 1)};
}

}  // namespace

void atomic_replace(FileOps& files, const std::string& target, std::string_view bytes) {
    auto [folder, name] = split_folder(target);
    auto temp = files.create_temporary(folder, "." + name + ".");
    const std::string temp_path = temp->path();
    try {
        temp->write_all(bytes);
        temp->sync_and_close();
        temp.reset();
        files.rename_over(temp_path, target);
    } catch (...) {
        temp.reset();  // closed first: Windows cannot delete an open file
        try {
            files.remove_file(temp_path);
        } catch (...) {
            // The original failure is the one to report.
        }
        throw;
    }
}

}  // namespace kestrune::platform
