// The main window as a person meets it on machines unlike the developer's: larger scaling and
// fonts that fall back, disabled widgets, dialogs, the status line's text, the desktop's names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "core/nodes.hpp"
#include "platform/process.hpp"
#include "support_fake_connection.hpp"
#include "support_pump.hpp"
#include "support_window.hpp"
#include "ui/dashboard.hpp"
#include "ui/scale.hpp"
#include "ui/tk.hpp"
#include "ui/traffic_dialog.hpp"
#include "ui/widgets.hpp"
#include "ui/window.hpp"

using namespace std::chrono_literals;
using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::pump_for;
using kestrune::gui_test::pump_until;
using kestrune::ui::DialogKind;
using kestrune::ui::items;
using kestrune::ui::Scale;
using kestrune::ui::Tk;
using kestrune::ui::TrafficDialog;
using kestrune::ui::Window;

namespace {

const char* const PAIRING_TEXT =
    "配对码  7F3A2-91C0D\n请在以下页面输入配对码并授权\nhttp://127.0.0.1:18080/desktop/pair";

// A status of three lines with a code and an address in it, as a person might copy them.
const char* const SELECTABLE_TEXT =
    "无法连接 7F3A2-91C0D\n请稍后重试，或打开以下页面\nhttp://127.0.0.1:18080/desktop/pair";

const char* const STYLES[] = {"HeroTitle.TLabel",   "HeroCaption.TLabel", "Version.TLabel", "CardTitle.TLabel",
                              "CardText.TLabel",    "CardHint.TLabel",    "Traffic.TLabel", "IdleBadge.TLabel",
                              "ActiveBadge.TLabel", "Action.TButton",     "Primary.TButton"};

int number(Tk& tk, const std::vector<kestrune::ui::Arg>& words) { return std::stoi(tk.call_text(words)); }

// A picture of a window for a person to look at, in the build tree's screenshots folder.
void screenshot(Tk& tk, const std::string& window, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(KESTRUNE_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    kestrune::platform::ProcessOptions import;
    import.argv = {"/usr/bin/import", "-window", tk.call_text({"winfo", "id", window}), (folder / name).string()};
    EXPECT_EQ(kestrune::platform::Process::start(import)->wait(), 0) << name;
}

// Every mapped widget under `path` that got less room than it asked for.
void collect_cut(Tk& tk, const std::string& path, std::vector<std::string>& cut) {
    for (const auto& child : items(tk.call({"winfo", "children", path}))) {
        const std::string name = child.text();
        if (tk.call_text({"winfo", "ismapped", name}) != "1") continue;
        if (number(tk, {"winfo", "height", name}) < number(tk, {"winfo", "reqheight", name}) ||
            number(tk, {"winfo", "width", name}) < number(tk, {"winfo", "reqwidth", name}))
            cut.push_back(name + " (" + tk.call_text({"winfo", "class", name}) + ")");
        collect_cut(tk, name, cut);
    }
}

class WindowAsMet : public kestrune::gui_test::WindowFixture {
protected:
    std::string scaling_before = tk.call_text({"tk", "scaling"});

    void open(bool mac) { open_window(mac); }
    ~WindowAsMet() override {
        // The factor belongs to the display, which later interpreters of this process share.
        tk.call({"tk", "scaling", std::stod(scaling_before)});
    }
    // The status line shows `text` while the automatic connect waits, as during pairing.
    void hold_status(const std::string& text) {
        connection.connecting.gate.clear();
        ASSERT_TRUE(pump_until(tk, [&] { return connection.connecting.calls == 1; }));
        pump_for(tk, 200ms);
        tk.set_var(window->view().state().status, text);
    }
};

}  // namespace

// The window at scaling 1.39 in one font family for every style, then the three-line pairing
// text. "Helvetica Neue", the macOS family's font, is missing here, so the toolkit falls back to
// another whose sizes nobody chose; "Noto Sans CJK SC" is the development platform's own.
struct FitCase {
    bool mac;
    const char* family;
};

void PrintTo(const FitCase& c, std::ostream* out) {
    *out << (c.mac ? "macOS family, " : "Windows family, ") << c.family;
}

class WindowFit : public WindowAsMet, public testing::WithParamInterface<FitCase> {};

TEST_P(WindowFit, ContentIsNeverCut) {
    const FitCase& c = GetParam();
    tk.call({"tk", "scaling", 1.39});
    open(c.mac);
    // The styles show the client's named fonts: each takes the family.
    for (const char* style : STYLES) {
        const std::string font = tk.call_text({"ttk::style", "lookup", style, "-font"});
        ASSERT_FALSE(font.empty()) << style;
        tk.call({"font", "configure", font, "-family", c.family});
    }
    hold_status(PAIRING_TEXT);
    pump_for(tk, 600ms);

    std::vector<std::string> cut;
    collect_cut(tk, ".", cut);
    EXPECT_TRUE(cut.empty()) << "cut: " << testing::PrintToString(cut);
    const int req_height = number(tk, {"winfo", "reqheight", "."});
    EXPECT_GE(number(tk, {"winfo", "height", "."}), req_height);
    const auto minsize = items(tk.call({"wm", "minsize", "."}));
    EXPECT_GE(std::stoi(minsize[0].text()), 620);
    EXPECT_GE(std::stoi(minsize[1].text()), req_height);
    // The status line shows the three lines whole.
    EXPECT_EQ(tk.call_text({window->view().dashboard().status_text, "count", "-displaylines", "1.0", "end"}), "3");
    std::string name = std::string("pairing-1.39-") + (c.mac ? "mac-" : "windows-") + c.family + ".png";
    for (auto& ch : name)
        if (ch == ' ') ch = '-';
    screenshot(tk, ".", name);
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndFonts, WindowFit,
                         testing::Values(FitCase{true, "Helvetica Neue"}, FitCase{false, "Helvetica Neue"},
                                         FitCase{true, "Noto Sans CJK SC"}, FitCase{false, "Noto Sans CJK SC"}));

TEST_F(WindowAsMet, TheStatusLineCanBeSelectedAndCopied) {
    open(true);
    hold_status(SELECTABLE_TEXT);
    const std::string& text = window->view().dashboard().status_text;
    EXPECT_EQ(tk.call_text({text, "get", "1.0", "end -1c"}), SELECTABLE_TEXT);
    // Read-only: typing changes nothing.
    EXPECT_EQ(tk.call_text({text, "cget", "-state"}), "disabled");
    tk.call({"focus", "-force", text});
    tk.call({"event", "generate", text, "<KeyPress>", "-keysym", "x"});
    EXPECT_EQ(tk.call_text({text, "get", "1.0", "end -1c"}), SELECTABLE_TEXT);
    // Select the code with the mouse, then the platform's copy keys.
    tk.call({"update"});
    const auto box = items(tk.call({text, "bbox", "1.5"}));
    const auto end = items(tk.call({text, "bbox", "1.15"}));
    tk.call({"event", "generate", text, "<ButtonPress-1>", "-x", std::stoi(box[0].text()), "-y",
             std::stoi(box[1].text()) + 2});
    tk.call({"event", "generate", text, "<B1-Motion>", "-x", std::stoi(end[0].text()) + std::stoi(end[2].text()), "-y",
             std::stoi(end[1].text()) + 2});
    tk.call({"event", "generate", text, "<ButtonRelease-1>"});
    EXPECT_EQ(tk.call_text({text, "get", "sel.first", "sel.last"}), "7F3A2-91C0D");
    tk.call({"clipboard", "clear"});
    tk.call({"event", "generate", text, "<<Copy>>"});
    EXPECT_EQ(tk.call_text({"clipboard", "get"}), "7F3A2-91C0D");
    // The context menu copies the selection too.
    tk.call({"clipboard", "clear"});
    tk.call({text + ".menu", "invoke", 0});
    EXPECT_EQ(tk.call_text({"clipboard", "get"}), "7F3A2-91C0D");
    // A double click takes the code and the page address whole, hyphen and slashes included.
    struct Click {
        const char* at;
        const char* selects;
    };
    for (const Click& click : {Click{"1.12", "7F3A2-91C0D"}, Click{"3.20", "http://127.0.0.1:18080/desktop/pair"}}) {
        const auto spot = items(tk.call({text, "bbox", click.at}));
        ASSERT_EQ(spot.size(), 4u);
        const int x = std::stoi(spot[0].text()) + 1, y = std::stoi(spot[1].text()) + 2;
        for (int press = 0; press < 2; ++press) {
            tk.call({"event", "generate", text, "<ButtonPress-1>", "-x", x, "-y", y});
            tk.call({"event", "generate", text, "<ButtonRelease-1>", "-x", x, "-y", y});
        }
        EXPECT_EQ(tk.call_text({text, "get", "sel.first", "sel.last"}), click.selects);
    }
    // Select-all takes the whole text, not the toolkit's move to the line's start; the keyboard
    // reaches the line by Tab as well.
    for (const char* key : {"<Control-KeyPress>", "<Command-KeyPress>"}) {
        SCOPED_TRACE(key);
        tk.call({text, "tag", "remove", "sel", "1.0", "end"});
        tk.call({"focus", "-force", text});
        tk.call({"event", "generate", text, key, "-keysym", "a"});
        EXPECT_EQ(tk.call_text({text, "get", "sel.first", "sel.last"}), SELECTABLE_TEXT);
    }
    EXPECT_EQ(tk.call_text({text, "cget", "-takefocus"}), "1");
    // A later status replaces the text.
    tk.set_var(window->view().state().status, "已连接 · 东京 01 · 出口 127.0.0.1");
    EXPECT_EQ(tk.call_text({text, "get", "1.0", "end -1c"}), "已连接 · 东京 01 · 出口 127.0.0.1");
}

// Pairing, the first thing a new user sees: the code in large type with its copy button, the
// page as a link, and the plan line saying nobody is signed in; afterwards the status line
// sits right above the route row, with no band kept under it.
TEST_F(WindowAsMet, PairingShowsTheCodeToCopyAndThePageAsALink) {
    open(true);
    hold_status(PAIRING_TEXT);
    pump_for(tk, 100ms);
    const auto& d = window->view().dashboard();
    EXPECT_EQ(tk.call_text({"winfo", "ismapped", d.pairing}), "1");
    EXPECT_EQ(tk.call_text({"winfo", "ismapped", d.status_frame}), "0");
    EXPECT_EQ(tk.get_var(d.pairing_code), "7F3A2-91C0D");
    // As tall as the room the window kept for it from the start.
    EXPECT_EQ(number(tk, {"winfo", "height", d.pairing}), kestrune::ui::pairing_panel_height(tk, d, Scale()));
    EXPECT_EQ(tk.get_var(tk.call_text({d.pairing_link, "cget", "-textvariable"})),
              "http://127.0.0.1:18080/desktop/pair");
    EXPECT_EQ(tk.call_text({d.pairing_link, "cget", "-style"}), "Link.TButton");
    // Larger than the text around it.
    const auto size_of = [&](const std::string& style) {
        return std::stoi(
            tk.call_text({"font", "metrics", tk.call_text({"ttk::style", "lookup", style, "-font"}), "-linespace"}));
    };
    EXPECT_GT(size_of("PairingCode.TLabel"), size_of("CardText.TLabel"));
    EXPECT_EQ(tk.get_var(d.usage_remaining), "套餐剩余 · 未登录");
    tk.call({"clipboard", "clear"});
    tk.call({d.pairing_copy, "invoke"});
    EXPECT_EQ(tk.call_text({"clipboard", "get"}), "7F3A2-91C0D");
    EXPECT_EQ(tk.call_text({d.pairing_copy, "cget", "-text"}), "已复制");

    // Connected: one line of status, and the route row right under it.
    tk.set_var(window->view().state().status, "已连接 · 东京 01 · 出口 203.0.113.7");
    pump_for(tk, 100ms);
    tk.call({"update"});
    EXPECT_EQ(tk.call_text({"winfo", "ismapped", d.pairing}), "0");
    EXPECT_EQ(tk.call_text({"winfo", "ismapped", d.status_frame}), "1");
    const int line = number(
        tk, {"font", "metrics", tk.call_text({"ttk::style", "lookup", "CardText.TLabel", "-font"}), "-linespace"});
    EXPECT_LE(number(tk, {"winfo", "height", d.status_frame}), line + 2 * 3) << "one line and its focus ring";
    const int gap = number(tk, {"winfo", "y", d.route_row}) -
                    (number(tk, {"winfo", "y", d.status_frame}) + number(tk, {"winfo", "height", d.status_frame}));
    EXPECT_LE(gap, 9 * 2) << "no empty band under the status line";
}

TEST_F(WindowAsMet, DisabledWidgetsLookDisabled) {
    open(true);
    struct Case {
        const char* style;
        const char* option;
    };
    const Case cases[] = {
        {"Route.TCombobox", "-fieldbackground"},   {"Route.TCombobox", "-foreground"},
        {"Action.TButton", "-background"},         {"Action.TButton", "-foreground"},
        {"Primary.TButton", "-background"},        {"Primary.TButton", "-foreground"},
        {"LogSwitch.TCheckbutton", "-foreground"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.style) + " " + c.option);
        const std::string enabled = tk.call_text({"ttk::style", "lookup", c.style, c.option, "readonly"});
        const std::string disabled = tk.call_text({"ttk::style", "lookup", c.style, c.option, "disabled"});
        EXPECT_NE(disabled, enabled);
        EXPECT_NE(disabled, tk.call_text({"ttk::style", "lookup", c.style, c.option}));
    }
    // The selector while an action runs: disabled, and so it looks.
    hold_status("正在获取代理配置…");
    EXPECT_EQ(tk.call_text({window->view().dashboard().mode_selector, "cget", "-state"}), "disabled");
}

TEST_F(WindowAsMet, DialogsSpeakChineseAndKeepTheirPhrasesWhole) {
    open(true);
    std::string yes, no, yes_default, no_default;
    int wrap = 0;
    // Reads the sign-out question once it shows, then answers no.
    std::function<void()> read = [&] {
        if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) != "1") {
            tk.after(20, read);
            return;
        }
        yes = tk.call_text({".__tk__messagebox.yes", "cget", "-text"});
        no = tk.call_text({".__tk__messagebox.no", "cget", "-text"});
        // Return keeps the account: the default is the answer that signs nobody out.
        no_default = tk.call_text({".__tk__messagebox.no", "cget", "-default"});
        yes_default = tk.call_text({".__tk__messagebox.yes", "cget", "-default"});
        wrap = number(tk, {"winfo", "pixels", ".", tk.call({".__tk__messagebox.msg", "cget", "-wraplength"})});
        tk.call({"update"});
        screenshot(tk, ".__tk__messagebox", "signout-dialog.png");
        tk.call({".__tk__messagebox.no", "invoke"});
    };
    tk.after(50, read);
    window->confirm_signout();
    EXPECT_EQ(connection.logging_out.calls, 0);
    EXPECT_EQ(yes, "确定");
    EXPECT_EQ(no, "取消");
    EXPECT_EQ(no_default, "active");
    EXPECT_EQ(yes_default, "normal");
    const char* const lines[] = {"退出账号后，下次连接需要重新配对。", "如果只是隐藏客户端，可以点窗口关闭按钮。",
                                 "Kestrune 已在运行，或正在恢复系统代理。",
                                 "系统代理恢复未确认。请重新启动客户端恢复，或检查系统代理设置。"};
    for (const char* line : lines) EXPECT_LE(number(tk, {"font", "measure", "TkCaptionFont", line}), wrap) << line;
}

TEST_F(WindowAsMet, TheDesktopSeesKestrune) {
    open(true);
    EXPECT_EQ(tk.call_text({"winfo", "class", "."}), "Kestrune");
    if (tk.call_text({"tk", "windowingsystem"}) != "x11") return;
    // The X server's view of the top-level windows: the title whole, the class Kestrune.
    pump_for(tk, 300ms);
    FILE* pipe = popen("LANG=C.UTF-8 xwininfo -root -tree", "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(out.find("\"Kestrune · 开发版\": (\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Kestrune\")"), std::string::npos) << out;
}

// Every window at the display scalings people run, at its first and at its minimum size: each
// control the window places gets the room it asks for and lies inside its window, and a
// table's rows are at least a line of their font high.
namespace {

struct Box {
    int x, y, width, height;
};

Box box_of(Tk& tk, const std::string& path) {
    return {number(tk, {"winfo", "rootx", path}), number(tk, {"winfo", "rooty", path}),
            number(tk, {"winfo", "width", path}), number(tk, {"winfo", "height", path})};
}

// Views that scroll may get less than they ask for; whatever holds one may then too.
bool scrolls(const std::string& widget_class) { return widget_class == "Text" || widget_class == "Treeview"; }

// What breaks the fit rule under `path`, one line each. Returns whether `path` holds a view that
// scrolls, which is allowed less room than it asked for.
bool misfits(Tk& tk, const std::string& path, const Box& top, std::vector<std::string>& found) {
    bool holds_scrolling = false;
    for (const auto& child : items(tk.call({"winfo", "children", path}))) {
        const std::string name = child.text();
        if (tk.call_text({"winfo", "toplevel", name}) != tk.call_text({"winfo", "toplevel", path})) continue;
        const std::string widget_class = tk.call_text({"winfo", "class", name});
        const std::string what = name + " (" + widget_class + ")";
        if (tk.call_text({"winfo", "ismapped", name}) != "1") {
            // A geometry manager unmaps what it has no room left for: placed, yet not shown.
            if (!tk.call_text({"winfo", "manager", name}).empty()) found.push_back(what + " got no room at all");
            continue;
        }
        const Box b = box_of(tk, name);
        if (b.x < top.x || b.y < top.y || b.x + b.width > top.x + top.width || b.y + b.height > top.y + top.height)
            found.push_back(what + " lies outside its window");
        const bool inner_scrolls = misfits(tk, name, top, found);
        if (scrolls(widget_class)) {
            holds_scrolling = true;
            continue;
        }
        if (inner_scrolls) {
            holds_scrolling = true;
            continue;
        }
        if (b.width < number(tk, {"winfo", "reqwidth", name}) || b.height < number(tk, {"winfo", "reqheight", name}))
            found.push_back(what + " " + std::to_string(b.width) + "x" + std::to_string(b.height) + " < " +
                            tk.call_text({"winfo", "reqwidth", name}) + "x" +
                            tk.call_text({"winfo", "reqheight", name}));
    }
    return holds_scrolling;
}

// The table's rows against its font, and the table showing at least one row.
void check_tables(Tk& tk, const std::string& path, std::vector<std::string>& found) {
    for (const auto& child : items(tk.call({"winfo", "children", path}))) {
        const std::string name = child.text();
        check_tables(tk, name, found);
        if (tk.call_text({"winfo", "class", name}) != "Treeview") continue;
        const std::string style_name = tk.call_text({name, "cget", "-style"});
        const std::string style = style_name.empty() ? "Treeview" : style_name;
        std::string font = tk.call_text({"ttk::style", "lookup", style, "-font"});
        if (font.empty()) font = "TkDefaultFont";
        const int line = number(tk, {"font", "metrics", font, "-linespace"});
        const int row = number(tk, {"ttk::style", "lookup", style, "-rowheight"});
        if (row < line) found.push_back(name + " rows " + std::to_string(row) + " px for " + std::to_string(line));
        if (tk.call_text({"winfo", "ismapped", name}) == "1" && number(tk, {"winfo", "height", name}) < 2 * row)
            found.push_back(name + " shows no whole row");
        // A cell whose text is wider than its column is cut with "…", never just clipped; a name
        // is cut to what its column holds now, with the cell's air (8 px at 96 dpi): whole when it
        // fits, and no shorter than it must be.
        const int air = static_cast<int>(std::lround(8 * std::stod(tk.call_text({"tk", "scaling"})) * 3 / 4));
        for (const auto& column : items(tk.call({name, "cget", "-columns"}))) {
            const int room = number(tk, {name, "column", column, "-width"});
            for (const auto& row_id : items(tk.call({name, "children", ""}))) {
                const std::string text = tk.call_text({name, "set", row_id, column});
                if (number(tk, {"font", "measure", font, text}) + 4 > room)
                    found.push_back(name + " clips \"" + text + "\" in its " + column.text() + " column");
                if (column.text() != "name") continue;
                const std::string whole = tk.call_text({name, "item", row_id, "-text"});
                if (text != kestrune::ui::fit_text(tk, font, whole, room - air))
                    found.push_back(name + " shows \"" + text + "\" for \"" + whole + "\" in " + std::to_string(room) +
                                    " px, not what fits");
            }
        }
    }
}

std::vector<std::string> fit_faults(Tk& tk, const std::string& top) {
    tk.call({"update"});
    std::vector<std::string> found;
    misfits(tk, top, box_of(tk, top), found);
    check_tables(tk, top, found);
    return found;
}

struct ScaleCase {
    double factor;
    bool mac;
    // Every font, the toolkit's and the client's, this much taller than as designed: no size
    // that only matches the designed fonts can pass.
    double font_growth = 1.0;
};

void PrintTo(const ScaleCase& c, std::ostream* out) {
    *out << c.factor << (c.mac ? " macOS family" : " Windows family");
    if (c.font_growth != 1.0) *out << ", fonts " << c.font_growth << "x";
}

std::string scale_name(const ScaleCase& c) {
    std::string name = std::to_string(c.factor).substr(0, 4);
    if (name.back() == '0') name.pop_back();
    return name + (c.mac ? "-mac" : "-windows") + (c.font_growth != 1.0 ? "-tall-fonts" : "");
}

// Makes every named font taller by `growth`, in points or in pixels as it is given.
void grow_fonts(Tk& tk, double growth) {
    for (const auto& name : items(tk.call({"font", "names"}))) {
        const int size = number(tk, {"font", "configure", name.text(), "-size"});
        tk.call({"font", "configure", name.text(), "-size", static_cast<int>(std::lround(size * growth))});
    }
}

kestrune::Node fit_node(char digit, std::string label, std::string endpoint) {
    return kestrune::Node{std::string(64, digit), std::move(label), std::move(endpoint), "vless://x@" + endpoint};
}

class ScaledWindows : public WindowAsMet, public testing::WithParamInterface<ScaleCase> {
protected:
    void SetUp() override {
        tk.call({"tk", "scaling", GetParam().factor * 4 / 3});
        connection.set_nodes(
            {fit_node('a', "东京 01 · 高速专线 IPLC 优化 · 流媒体解锁 · 超长名称节点", "tokyo-01.example.net:443"),
             fit_node('b', "香港 02", "[2001:db8::2]:8443"), fit_node('c', "新加坡 03", "sg.example.net:443")});
        open(GetParam().mac);
    }

    // The toplevels that are open now, the main window aside.
    std::vector<std::string> dialogs() {
        std::vector<std::string> found;
        for (const auto& child : items(tk.call({"winfo", "children", "."})))
            if (tk.call_text({"winfo", "class", child.text()}) == "Toplevel" &&
                tk.call_text({"winfo", "ismapped", child.text()}) == "1")
                found.push_back(child.text());
        return found;
    }

    // The window at its first size, then at its minimum size; a screenshot of each at 1.0, 1.5 and 2.0.
    void check_both_sizes(const std::string& top, const std::string& name) {
        pump_for(tk, 300ms);
        const std::string shot = name + "-" + scale_name(GetParam());
        const bool pictured = GetParam().factor != 1.25;
        {
            SCOPED_TRACE(name + " at its first size");
            const auto faults = fit_faults(tk, top);
            EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
            if (pictured) screenshot(tk, top, "fit-" + shot + ".png");
        }
        const auto least = items(tk.call({"wm", "minsize", top}));
        ASSERT_EQ(least.size(), 2u);
        EXPECT_GT(std::stoi(least[0].text()), 1) << name << " has no minimum size";
        tk.call({"wm", "geometry", top, least[0].text() + "x" + least[1].text()});
        pump_for(tk, 300ms);
        {
            SCOPED_TRACE(name + " at its minimum size " + least[0].text() + "x" + least[1].text());
            EXPECT_EQ(number(tk, {"winfo", "width", top}), std::stoi(least[0].text()));
            const auto faults = fit_faults(tk, top);
            EXPECT_TRUE(faults.empty()) << testing::PrintToString(faults);
            if (pictured) screenshot(tk, top, "fit-" + shot + "-min.png");
        }
    }

    // Opens one dialog through the window and checks it.
    void check_dialog(const std::function<void()>& open_it, const std::string& name) {
        const auto before = dialogs();
        open_it();
        pump_for(tk, 200ms);
        std::string top;
        for (const auto& path : dialogs())
            if (std::find(before.begin(), before.end(), path) == before.end()) top = path;
        ASSERT_FALSE(top.empty()) << name << " did not open";
        {
            SCOPED_TRACE(name + ": Tab reaches every control");
            pump_for(tk, 100ms);
            const auto missing = kestrune::gui_test::unreached_by_tab(tk, top);
            EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
        }
        {
            // On the screen, no larger than it, and over the middle of the main window where
            // the screen leaves room for that.
            SCOPED_TRACE(name + " as it opens");
            tk.call({"update"});
            const Box dialog = box_of(tk, top), main = box_of(tk, ".");
            const int screen_width = number(tk, {"winfo", "screenwidth", "."});
            const int screen_height = number(tk, {"winfo", "screenheight", "."});
            EXPECT_GE(dialog.x, 0);
            EXPECT_GE(dialog.y, 0);
            EXPECT_LE(dialog.x + dialog.width, screen_width);
            EXPECT_LE(dialog.y + dialog.height, screen_height);
            const int centre_x = main.x + main.width / 2, centre_y = main.y + main.height / 2;
            const int free_x = std::clamp(centre_x - dialog.width / 2, 0, screen_width - dialog.width);
            const int free_y = std::clamp(centre_y - dialog.height / 2, 0, screen_height - dialog.height);
            EXPECT_NEAR(dialog.x, free_x, 2);
            EXPECT_NEAR(dialog.y, free_y, 2);
        }
        check_both_sizes(top, name);
        tk.call({"destroy", top});
        pump_for(tk, 50ms);
    }
};

}  // namespace

TEST_P(ScaledWindows, EveryWindowFitsAtFirstAndMinimumSize) {
    if (GetParam().font_growth != 1.0) grow_fonts(tk, GetParam().font_growth);
    hold_status(PAIRING_TEXT);
    pump_for(tk, 300ms);
    {
        SCOPED_TRACE("main: Tab reaches every control");
        const auto missing = kestrune::gui_test::unreached_by_tab(tk, ".");
        EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
    }
    check_both_sizes(".", "main");
    const auto first = items(tk.call({"wm", "minsize", "."}));
    const double f = GetParam().factor;
    const Scale scale = Scale::from_scaling(f * 4 / 3);
    // The window's own sizes at 96 dpi, multiplied by the factor, unless the content asks for more.
    EXPECT_GE(std::stoi(first[0].text()), scale(620));
    EXPECT_GE(std::stoi(first[1].text()), scale(GetParam().mac ? 420 : 535));
    tk.call({"wm", "geometry", ".", scale.geometry(650, GetParam().mac ? 420 : 535)});

    for (const auto& entry : kestrune::ui::DIALOGS)
        check_dialog([&] { window->open_dialog(entry.kind); }, std::string(entry.name));
}

// Connected with the session held in memory only: the status's two lines fit whole at every size.
TEST_P(ScaledWindows, TheConnectedStatusWithTheUnsavedSessionsWordFits) {
    hold_status("已连接 · 香港 02 · 出口 203.0.113.7\n" + kestrune::message_for("data_folder_unwritable", ""));
    pump_for(tk, 300ms);
    check_both_sizes(".", "main-unsaved-session");
}

INSTANTIATE_TEST_SUITE_P(Scalings, ScaledWindows,
                         testing::Values(ScaleCase{1.0, true}, ScaleCase{1.25, true}, ScaleCase{1.5, true},
                                         ScaleCase{2.0, true}, ScaleCase{1.0, false}, ScaleCase{1.25, false},
                                         ScaleCase{1.5, false}, ScaleCase{2.0, false}, ScaleCase{1.0, true, 1.2},
                                         ScaleCase{1.5, false, 1.2}, ScaleCase{2.0, true, 1.2}));

// The main window keeps one size through a session: the pairing text's three lines are kept
// from the start, and a rate or plan figure that grows widens nothing.
TEST_P(ScaledWindows, TheMainWindowKeepsItsSizeThroughASession) {
    if (GetParam().font_growth != 1.0) GTEST_SKIP() << "fonts that change under a running window may resize it";
    pump_for(tk, 300ms);
    const auto size = [&] {
        return tk.call_text({"winfo", "width", "."}) + "x" + tk.call_text({"winfo", "height", "."});
    };
    const std::string first = size();
    hold_status(PAIRING_TEXT);
    pump_for(tk, 300ms);
    EXPECT_EQ(size(), first) << "pairing";
    tk.set_var(window->view().state().transfer, "实时流量 · ↑ 1023.9 KiB/s   ↓ 1023.9 MiB/s");
    tk.set_var(window->view().dashboard().usage_remaining, "套餐剩余 · 1023.9 GiB / 1023.9 GiB");
    tk.set_var(window->view().state().status, "已连接 · 东京 01 · 出口 203.0.113.7");
    pump_for(tk, 300ms);
    EXPECT_EQ(size(), first) << "connected, with the widest figures";
    if (!GetParam().mac) {
        // An update downloading shows its meter in the room kept for it.
        window->events().post(kestrune::ui::UpdateProgressEvent{"1.2.0", 512 * 1024, 1024 * 1024});
        ASSERT_TRUE(pump_until(tk, [&] {
            return tk.call_text({"winfo", "ismapped", window->view().update_panel()->update_meter}) == "1";
        }));
        pump_for(tk, 300ms);
        EXPECT_EQ(size(), first) << "downloading an update";
    }
    std::vector<std::string> cut;
    collect_cut(tk, ".", cut);
    EXPECT_TRUE(cut.empty()) << testing::PrintToString(cut);
}

TEST_F(WindowAsMet, TheRouteSelectorShowsItsFocusAndLeavesNoSelection) {
    open(true);
    const std::string selector = window->view().dashboard().mode_selector;
    EXPECT_NE(tk.call_text({"ttk::style", "lookup", "Route.TCombobox", "-bordercolor", "focus"}),
              tk.call_text({"ttk::style", "lookup", "Route.TCombobox", "-bordercolor"}));
    tk.call({selector, "selection", "range", 0, "end"});
    tk.set_var(window->view().dashboard().mode, "绕过大陆 (Whitelist)");
    tk.call({"event", "generate", selector, "<<ComboboxSelected>>"});
    EXPECT_EQ(tk.call_text({selector, "selection", "present"}), "0");
}

// The keyboard's place shows: the chosen row of a focused table, and a ring of two pixels of
// the palette on a focused button, at every scale; the window starts on the connect button.
TEST_F(WindowAsMet, FocusIsVisible) {
    open(true);
    const auto look = [&](const char* style, const char* option, const char* state) {
        return tk.call_text({"ttk::style", "lookup", style, option, state});
    };
    EXPECT_NE(look("Treeview", "-background", "selected focus"), look("Treeview", "-background", "selected"));
    EXPECT_NE(look("Treeview", "-bordercolor", "focus"), look("Treeview", "-bordercolor", "!focus"));
    for (const char* style : {"Action.TButton", "Primary.TButton"}) {
        SCOPED_TRACE(style);
        // The border and the line inside it both change: two pixels, whatever the scale.
        EXPECT_NE(look(style, "-bordercolor", "focus"), look(style, "-bordercolor", "!focus"));
        EXPECT_NE(look(style, "-lightcolor", "focus"), look(style, "-lightcolor", "!focus"));
        EXPECT_NE(look(style, "-darkcolor", "focus"), look(style, "-darkcolor", "!focus"));
    }
    for (const double factor : {1.5, 2.0}) EXPECT_GE(kestrune::ui::focus_ring(Scale(factor)), 2) << factor;
    pump_for(tk, 200ms);
    EXPECT_EQ(tk.call_text({"focus", "-lastfor", "."}), window->view().dashboard().toggle);
}

// The route selector beside its buttons: their font, and as tall as they are.
TEST_F(WindowAsMet, TheRouteSelectorMatchesItsButtons) {
    open(true);
    pump_for(tk, 200ms);
    const std::string selector = window->view().dashboard().mode_selector;
    const std::string button = tk.call_text({"winfo", "parent", selector}) + ".w3";
    ASSERT_EQ(tk.call_text({button, "cget", "-text"}), "选择节点");
    EXPECT_EQ(tk.call_text({"font", "actual", tk.call_text({selector, "cget", "-font"})}),
              tk.call_text({"font", "actual", tk.call_text({"ttk::style", "lookup", "Action.TButton", "-font"})}));
    EXPECT_EQ(number(tk, {"winfo", "height", selector}), number(tk, {"winfo", "height", button}));
}

// The traffic dialog at 144 dpi on a work area of 1280 × 900: no larger than the area, on it,
// centred over the main window.
TEST_F(WindowAsMet, ADialogIsNeverLargerThanTheWorkArea) {
    tk.call({"tk", "scaling", 2.0});
    open(true);
    tk.call({"wm", "maxsize", ".", 1280, 900});
    pump_for(tk, 200ms);
    window->open_dialog(DialogKind::traffic);
    pump_for(tk, 300ms);
    const std::string top = window->view().dialog<TrafficDialog>(DialogKind::traffic)->path();
    const auto [width, height] = kestrune::ui::window_size(tk, top);
    EXPECT_LE(width, 1280);
    EXPECT_LE(height, 900);
    const auto least = items(tk.call({"wm", "minsize", top}));
    EXPECT_LE(std::stoi(least[0].text()), 1280);
    EXPECT_LE(std::stoi(least[1].text()), 900);
    tk.call({"update"});
    const int x = number(tk, {"winfo", "rootx", top}), y = number(tk, {"winfo", "rooty", top});
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + width, 1280);
    EXPECT_LE(y + height, 900);
}

// The main window starts where it was left, when that is on the screen, else centred on the
// work area; hiding it stores where it is.
struct PlaceCase {
    const char* name;
    std::optional<kestrune::WindowPosition> stored;
    bool kept;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

class MainWindowPlace : public WindowAsMet, public testing::WithParamInterface<PlaceCase> {};

TEST_P(MainWindowPlace, StartsWhereItWasLeftOrCentred) {
    const PlaceCase& c = GetParam();
    connection.set_window_position(c.stored);
    open(true);
    pump_for(tk, 200ms);
    tk.call({"update"});
    const Box at = box_of(tk, ".");
    if (c.kept) {
        EXPECT_EQ(at.x, c.stored->x);
        EXPECT_EQ(at.y, c.stored->y);
    } else {
        const auto area = kestrune::ui::work_area(tk);
        EXPECT_NEAR(at.x, (area.width - at.width) / 2, 1);
        EXPECT_NEAR(at.y, (area.height - at.height) / 2, 1);
    }
    // Moved, then hidden: the new place is stored.
    tk.call({"wm", "geometry", ".", "+300+200"});
    pump_for(tk, 200ms);
    window->hide_to_tray();
    ASSERT_TRUE(connection.window_position().has_value());
    EXPECT_EQ(*connection.window_position(), (kestrune::WindowPosition{300, 200}));
}

INSTANTIATE_TEST_SUITE_P(Places, MainWindowPlace,
                         testing::Values(PlaceCase{"none stored", std::nullopt, false},
                                         PlaceCase{"on the screen", kestrune::WindowPosition{140, 90}, true},
                                         PlaceCase{"off every screen", kestrune::WindowPosition{9000, 7000}, false},
                                         PlaceCase{"above the screen", kestrune::WindowPosition{100, -400}, false}));

// A cut text ends with "…", fits its room and never splits a character.
TEST_F(WindowAsMet, LongTextsAreCutWithAnEllipsis) {
    struct Case {
        const char* text;
        int room;
    };
    const Case cases[] = {{"香港 02", 180},
                          {"东京 01 · 高速专线 IPLC 优化 · 流媒体解锁 · 超长名称节点", 180},
                          {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", 120},
                          {"abc", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = kestrune::ui::fit_text(tk, "TkDefaultFont", c.text, c.room);
        const bool whole = number(tk, {"font", "measure", "TkDefaultFont", c.text}) <= c.room;
        if (whole) {
            EXPECT_EQ(shown, c.text);
            continue;
        }
        ASSERT_TRUE(shown.ends_with("…"));
        const std::string kept = shown.substr(0, shown.size() - std::string("…").size());
        EXPECT_TRUE(std::string(c.text).starts_with(kept));
        EXPECT_NO_THROW(kestrune::ui::text_obj(kept).text());
        // Whole code points only: the next byte of the text starts a character.
        EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xC0, 0x80);
        if (!kept.empty()) {
            EXPECT_LE(number(tk, {"font", "measure", "TkDefaultFont", shown}), c.room);
        }
    }
}
