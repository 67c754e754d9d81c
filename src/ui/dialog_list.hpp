// The main window's dialogs, each opened by a button of the dashboard. The window makes and opens
// them by this one list; the dashboard places their buttons, and the tests and the development run
// go through every dialog, by it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune::ui {

enum class DialogKind { traffic, diagnostics, nodes, rules };

// The dashboard row whose buttons open dialogs.
enum class DialogRow { route, actions };

struct DialogEntry {
    DialogKind kind;
    std::string_view name;    // in file and test names
    std::string_view button;  // the dashboard button that opens it
    std::string_view title;   // its toplevel's title
    DialogRow row;            // where its button stands, after the buttons listed before it
};

inline constexpr std::array<DialogEntry, 4> DIALOGS = {{
    {DialogKind::traffic, "traffic", "流量与日志", "流量与访问日志", DialogRow::actions},
    {DialogKind::diagnostics, "diagnostics", "一键诊断", "Kestrune 连接诊断", DialogRow::actions},
    {DialogKind::nodes, "nodes", "选择节点", "选择节点", DialogRow::route},
    {DialogKind::rules, "rules", "域名规则", "域名规则", DialogRow::route},
}};

constexpr std::size_t dialog_index(DialogKind kind) {
    for (std::size_t i = 0; i < DIALOGS.size(); ++i)
        if (DIALOGS[i].kind == kind) return i;
    return DIALOGS.size();
}

constexpr const DialogEntry& dialog_entry(DialogKind kind) { return DIALOGS[dialog_index(kind)]; }

// Every kind has its entry, in the order of the enumeration.
static_assert([] {
    for (std::size_t i = 0; i < DIALOGS.size(); ++i)
        if (dialog_index(static_cast<DialogKind>(i)) != i) return false;
    return true;
}());

}  // namespace kestrune::ui
