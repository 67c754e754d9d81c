#include "ui/dashboard.hpp"

#include <algorithm>

#include "core/routing.hpp"
#include "ui/brand.hpp"
#include "ui/dialog_list.hpp"
#include "ui/selectable_text.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "ui/window_texts.hpp"

namespace kestrune::ui {

namespace {

// The gap between the pairing panel's rows, at 96 dpi.
constexpr int PAIRING_ROW_GAP = 4;

}  // namespace

std::string dashboard_card(Tk& tk, const std::string& parent, int top_gap, const Scale& scale) {
    // The outline stays one pixel: a line, not a size.
    const std::string border = make(tk, "frame", parent, {"-background", BORDER, "-padx", 1, "-pady", 1});
    pack(tk, border, {"-fill", "x", "-pady", scale.pair(top_gap, 0)});
    const std::string card = make(tk, "ttk::frame", border, {"-style", "Card.TFrame", "-padding", scale.pair(15, 10)});
    pack(tk, card, {"-fill", "x"});
    return card;
}

namespace {

// The buttons of the dialogs whose entries name `row`, from the left, in the list's order.
void dialog_buttons(Scope& scope, const DashboardCommands& commands, const std::string& row, DialogRow which,
                    const Scale& s) {
    bool first = true;
    for (const DialogEntry& entry : DIALOGS) {
        if (entry.row != which) continue;
        const std::string button =
            make(scope.tk, "ttk::button", row,
                 {"-text", entry.button, "-style", "Action.TButton", "-command",
                  scope.callback([open = commands.open_dialog, kind = entry.kind] { open(kind); })});
        pack(scope.tk, button, {"-side", "left", "-padx", s.pair(first ? 0 : 7, 0)});
        first = false;
    }
}

}  // namespace

Dashboard build_dashboard(Scope& scope, const DashboardCommands& commands, const std::string& version, bool mac,
                          const std::string& mode_key, bool starts_at_login, const Scale& s) {
    Tk& tk = scope.tk;
    Dashboard w;
    w.log_switch_images = configure_dashboard(tk, s);

    // Drawn at the display's size: a reduced drawing stays sharp where a stretched one would blur.
    w.brand_image = tk.photo(brand_icon(s(54)));
    if (!mac) tk.call({"wm", "iconphoto", ".", "-default", w.brand_image});

    const std::string content = w.content =
        make(tk, "ttk::frame", ".", {"-style", "Dashboard.TFrame", "-padding", s.pair(20, 18)});
    pack(tk, content, {"-fill", "both", "-expand", 1});

    const std::string hero = make(tk, "ttk::frame", content, {"-style", "Hero.TFrame", "-padding", s.pair(17, 13)});
    pack(tk, hero, {"-fill", "x", "-pady", s.pair(0, 13)});
    pack(tk, make(tk, "ttk::label", hero, {"-image", w.brand_image, "-style", "HeroCaption.TLabel"}),
         {"-side", "left"});
    const std::string titles = make(tk, "ttk::frame", hero, {"-style", "Hero.TFrame"});
    pack(tk, titles, {"-side", "left", "-padx", s.pair(12, 0)});
    pack(tk, make(tk, "ttk::label", titles, {"-text", "Kestrune", "-style", "HeroTitle.TLabel"}), {"-anchor", "w"});
    pack(tk, make(tk, "ttk::label", titles, {"-text", "代理工作台", "-style", "HeroCaption.TLabel"}), {"-anchor", "w"});
    pack(tk,
         make(tk, "ttk::label", hero, {"-text", "v" + version, "-style", "Version.TLabel", "-padding", s.pair(10, 5)}),
         {"-side", "right"});

    const std::string card = dashboard_card(tk, content, 0, s);
    const std::string heading = make(tk, "ttk::frame", card, {"-style", "Card.TFrame"});
    pack(tk, heading, {"-fill", "x"});
    pack(tk, make(tk, "ttk::label", heading, {"-text", "连接", "-style", "CardTitle.TLabel"}), {"-side", "left"});
    w.connection_badge =
        make(tk, "ttk::label", heading,
             {"-text", window_texts::BADGE_IDLE, "-style", "IdleBadge.TLabel", "-padding", s.pair(8, 3)});
    pack(tk, w.connection_badge, {"-side", "left", "-padx", s(10)});
    w.toggle = make(tk, "ttk::button", heading,
                    {"-text", window_texts::CONNECT, "-style", "Primary.TButton", "-width", 9, "-command",
                     scope.callback(commands.toggle_connection)});
    pack(tk, w.toggle, {"-side", "right"});

    w.status = "kestrune_status";
    tk.set_var(w.status, window_texts::STARTING);
    // Selectable, so that a person can copy what it says; the lines as long as the card.
    w.status_text =
        selectable_text(tk, card, w.status, "CardText.TLabel", s(520), 1, mac, focus_ring(s), commands.status_changed)
            .text;
    w.status_frame = tk.call_text({"winfo", "parent", w.status_text});
    pack(tk, w.status_frame, {"-fill", "x", "-pady", s.pair(5, 9)});

    w.card = card;
    w.pairing_code = "kestrune_pairing_code";
    w.pairing_url = "kestrune_pairing_url";
    tk.set_var(w.pairing_code, "");
    tk.set_var(w.pairing_url, "");

    const std::string route = w.route_row = make(tk, "ttk::frame", card, {"-style", "Card.TFrame"});
    pack(tk, route, {"-fill", "x"});
    pack(tk, make(tk, "ttk::label", route, {"-text", "路由", "-style", "CardHint.TLabel"}), {"-side", "left"});
    w.mode = "kestrune_mode";
    tk.set_var(w.mode, mode_label(mode_key));
    std::vector<Arg> labels;
    for (const auto& entry : MODES) labels.emplace_back(entry.second);
    w.mode_selector = make(tk, "ttk::combobox", route,
                           {"-textvariable", w.mode, "-values", list(labels), "-state", "readonly", "-width", 23,
                            "-style", "Route.TCombobox", "-font", font(10)});
    // A choice leaves no selected text behind in the read-only field.
    tk.call({"bind", w.mode_selector, "<<ComboboxSelected>>",
             scope.callback([&tk, selected = commands.select_mode, selector = w.mode_selector] {
                 tk.call({selector, "selection", "clear"});
                 selected();
             })});
    // As tall as the buttons beside it, whatever the fonts make of either.
    pack(tk, w.mode_selector, {"-side", "left", "-fill", "y", "-padx", s(8)});
    dialog_buttons(scope, commands, route, DialogRow::route, s);

    // The routing hint, and at the row's end the switch of starting with the system, which
    // fits there at the window's smallest width.
    const std::string hint_row = make(tk, "ttk::frame", card, {"-style", "Card.TFrame"});
    pack(tk, hint_row, {"-fill", "x", "-pady", s.pair(3, 4)});
    w.routing_hint = "kestrune_routing_hint";
    tk.set_var(w.routing_hint, "");
    pack(tk, make(tk, "ttk::label", hint_row, {"-textvariable", w.routing_hint, "-style", "CardHint.TLabel"}),
         {"-side", "left", "-anchor", "w"});
    w.login_item_var = "kestrune_login_item";
    tk.set_var(w.login_item_var, starts_at_login ? "1" : "0");
    w.login_item =
        make(tk, "ttk::checkbutton", hint_row,
             {"-text", window_texts::LOGIN_ITEM, "-style", "CardSwitch.TCheckbutton", "-variable", w.login_item_var,
              "-onvalue", "1", "-offvalue", "0", "-command", scope.callback(commands.toggle_login_item)});
    pack(tk, w.login_item, {"-side", "right"});

    w.transfer = "kestrune_transfer";
    w.usage_remaining = "kestrune_usage_remaining";
    w.usage_detail = "kestrune_usage_detail";
    w.usage_percent = "kestrune_usage_percent";
    tk.set_var(w.transfer, window_texts::RATE_IDLE);
    tk.set_var(w.usage_remaining, window_texts::REMAINING_QUERYING);
    tk.set_var(w.usage_detail, window_texts::DETAIL_QUERYING);
    tk.set_var(w.usage_percent, 0.0);

    const std::string strip = make(tk, "ttk::frame", card, {"-style", "Traffic.TFrame", "-padding", s.pair(10, 6)});
    pack(tk, strip, {"-fill", "x", "-pady", s.pair(0, 10)});
    // Each figure has room for its widest usual text from the start: a rate or a plan figure
    // that grows neither widens the window nor runs into the other figure.
    const Obj strip_font = tk.call({"ttk::style", "lookup", "Traffic.TLabel", "-font"});
    const auto room = [&](const char* widest) { return tk.call({"font", "measure", strip_font, widest}); };
    grid(tk, make(tk, "ttk::label", strip, {"-textvariable", w.transfer, "-style", "Traffic.TLabel"}),
         {"-row", 0, "-column", 0, "-sticky", "w"});
    grid(tk, make(tk, "ttk::label", strip, {"-textvariable", w.usage_remaining, "-style", "Traffic.TLabel"}),
         {"-row", 0, "-column", 2, "-sticky", "e"});
    tk.call({"grid", "columnconfigure", strip, 0, "-minsize", room("实时流量 · ↑ 1023.9 KiB/s   ↓ 1023.9 MiB/s")});
    tk.call({"grid", "columnconfigure", strip, 1, "-weight", 1, "-minsize", s(10)});
    tk.call({"grid", "columnconfigure", strip, 2, "-minsize", room("套餐剩余 · 1023.9 GiB / 1023.9 GiB")});

    const std::string actions = make(tk, "ttk::frame", card, {"-style", "Card.TFrame"});
    pack(tk, actions, {"-fill", "x"});
    dialog_buttons(scope, commands, actions, DialogRow::actions, s);
    if (!mac) {
        w.exit_button =
            make(tk, "ttk::button", actions,
                 {"-text", "退出程序", "-style", "Action.TButton", "-command", scope.callback(commands.close)});
        pack(tk, w.exit_button, {"-side", "left", "-padx", s(7)});
        w.minimize_button = make(
            tk, "ttk::button", actions,
            {"-text", "最小化到托盘", "-style", "Action.TButton", "-command", scope.callback(commands.hide_to_tray)});
        pack(tk, w.minimize_button, {"-side", "left"});
    }
    w.signout =
        make(tk, "ttk::button", actions,
             {"-text", "退出账号", "-style", "Action.TButton", "-command", scope.callback(commands.confirm_signout)});
    // A gap of its own: in the Windows row at the window's minimum width it would touch
    // "最小化到托盘".
    pack(tk, w.signout, {"-side", "right", "-padx", s.pair(7, 0)});

    // At the foot, below every card the window adds: the surface, not a gap inside a card.
    w.reserve = make(tk, "ttk::frame", content, {"-style", "Dashboard.TFrame", "-height", 1});
    pack(tk, w.reserve, {"-side", "bottom", "-fill", "x"});
    return w;
}

void build_pairing_panel(Scope& scope, const DashboardCommands& commands, Dashboard& w, const Scale& s) {
    Tk& tk = scope.tk;
    w.pairing = make(tk, "ttk::frame", w.card, {"-style", "Card.TFrame"});
    const std::string code_row = make(tk, "ttk::frame", w.pairing, {"-style", "Card.TFrame"});
    pack(tk, code_row, {"-fill", "x"});
    pack(tk, make(tk, "ttk::label", code_row, {"-text", "配对码", "-style", "CardHint.TLabel"}), {"-side", "left"});
    pack(tk, make(tk, "ttk::label", code_row, {"-textvariable", w.pairing_code, "-style", "PairingCode.TLabel"}),
         {"-side", "left", "-padx", s.pair(10, 12)});
    w.pairing_copy = make(tk, "ttk::button", code_row,
                          {"-text", window_texts::COPY, "-style", "Action.TButton", "-command",
                           scope.callback(commands.copy_pairing_code)});
    pack(tk, w.pairing_copy, {"-side", "left"});
    const std::string page_row = make(tk, "ttk::frame", w.pairing, {"-style", "Card.TFrame"});
    pack(tk, page_row, {"-fill", "x", "-pady", s.pair(PAIRING_ROW_GAP, 0)});
    pack(tk, make(tk, "ttk::label", page_row, {"-text", window_texts::PAIRING_HINT, "-style", "CardText.TLabel"}),
         {"-side", "left"});
    w.pairing_link = make(tk, "ttk::button", page_row,
                          {"-textvariable", w.pairing_url, "-style", "Link.TButton", "-cursor", "hand2", "-command",
                           scope.callback(commands.open_pairing_page)});
    pack(tk, w.pairing_link, {"-side", "left"});
}

int pairing_panel_height(Tk& tk, const Dashboard& w, const Scale& s) {
    const auto line = [&](const Obj& font) { return std::stoi(tk.call_text({"font", "metrics", font, "-linespace"})); };
    const auto height = [&](const std::string& widget) {
        return std::stoi(tk.call_text({"winfo", "reqheight", widget}));
    };
    // Measured on the route row, which shows a label of the card's text and buttons of the
    // kind the copy button is: a label is its font's line and its own border.
    const std::string label = items(tk.call({"winfo", "children", w.route_row})).front().text();
    const int text_row = height(label), label_border = text_row - line(font(10));
    const int code_row = std::max({line(font(18, true)) + label_border, text_row, height(w.route_row)});
    const int page_row = std::max(text_row, line(link_font()) + 2);
    return code_row + s(PAIRING_ROW_GAP) + page_row;
}

}  // namespace kestrune::ui
