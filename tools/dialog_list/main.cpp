// Prints the main window's dialogs, one a line: the name, the dashboard button that opens it and
// its title, separated by tabs.
#include <iostream>

#include "ui/dialog_list.hpp"

int main() {
    for (const auto& entry : kestrune::ui::DIALOGS)
        std::cout << entry.name << '\t' << entry.button << '\t' << entry.title << '\n';
    return 0;
}
