// The live listing of proxied destinations in the traffic dialog: a filter over routes or any
// text, copy, clear, and an incremental renderer that touches only the lines that changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/access_log.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/scale.hpp"

namespace kestrune::ui {

class AccessLogView {
public:
    // Builds the controls and the empty listing inside `parent`; the ring is not owned. Its
    // commands and variables belong to `scope` (the dialog's). `mac` adds Command-A; sizes
    // follow `scale`.
    AccessLogView(Scope& scope, const std::string& parent, AccessLog& records, bool mac, const Scale& scale = Scale());
    AccessLogView(const AccessLogView&) = delete;
    AccessLogView& operator=(const AccessLogView&) = delete;

    void refresh();
    void filter_changed();
    void render(bool reset_view = false);
    void scroll_to_end();
    void select_all();
    void copy();
    void clear();

    // Widget paths and toolkit variable names.
    std::string frame, filter_box, text;
    std::string keyword, auto_refresh, auto_scroll;

    std::vector<AccessEntry> snapshot;
    std::vector<std::string> shown;

private:
    bool flag(const std::string& variable);

    Tk& tk_;
    AccessLog& records_;
    std::uint64_t seen_ = 0;       // the ring's state at the last copy
    std::string rendered_filter_;  // the filter text `shown` was made with
};

}  // namespace kestrune::ui
