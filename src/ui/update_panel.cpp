/*
 * Lays out the update card's widgets and keeps them in step with the `card` member, which makes
 * the decisions. Button presses and update events follow one path: change the card, then call
 * `render`, which copies its state into Tk. An install press is the exception, handing over to
 * `install_` instead. Checks run on `background_` and report through the event queue, so the
 * worker never touches a widget. `buttons_placed_` and `meter_placed_` record what is packed, so
 * `render` can be called repeatedly without packing anything twice.
 */
#include "ui/update_panel.hpp"

#include "ui/dashboard.hpp"
#include "ui/widgets.hpp"

namespace kestrune::ui {

UpdatePanel::UpdatePanel(Scope& scope, UpdatesPort& port, const WindowState& window, const std::string& version,
                         std::shared_ptr<EventQueue> events, const std::string& content, Install install)
    : card(version),
      tk_(scope.tk),
      port_(port),
      window_(window),
      version_(version),
      events_(events),
      background_(std::move(events)),
      install_(std::move(install)) {
    Tk& tk = tk_;
    const Scale& s = window.scale;
    const std::string updates = dashboard_card(tk, content, 12, s);
    const std::string row = make(tk, "ttk::frame", updates, {"-style", "Card.TFrame"});
    pack(tk, row, {"-fill", "x"});
    pack(tk, make(tk, "ttk::label", row, {"-text", "版本更新", "-style", "CardTitle.TLabel"}), {"-side", "left"});
    update_check =
        make(tk, "ttk::button", row,
             {"-text", "检查更新", "-style", "Action.TButton", "-command", scope.callback([this] { check_update(); })});
    pack(tk, update_check, {"-side", "right", "-padx", s.pair(0, 7)});
    // Both install buttons are created but not packed; `render` places them once the card has an
    // update to offer. Their disabled state matches the card's initial `buttons_enabled`.
    update_install = make(tk, "ttk::button", row,
                          {"-text", "立即安装", "-style", "Primary.TButton", "-state", "disabled", "-command",
                           scope.callback([this] { install_update(); })});
    update_schedule = make(tk, "ttk::button", row,
                           {"-text", "退出时安装", "-style", "Action.TButton", "-state", "disabled", "-command",
                            scope.callback([this] { schedule_update(); })});

    // These are fixed global names in the interpreter, so two panels in one interpreter would
    // share their text.
    update_status = "kestrune_update_status";
    update_percent = "kestrune_update_percent";
    tk.set_var(update_status, card.status);
    tk.set_var(update_percent, "0%");
    pack(tk,
         make(tk, "ttk::label", updates,
              {"-textvariable", update_status, "-style", "CardHint.TLabel", "-wraplength", s(520), "-anchor", "w"}),
         {"-anchor", "w", "-fill", "x", "-pady", s.pair(5, 0)});

    // Not packed here: `render` swaps this frame with the placeholder made below. Its children are
    // packed now so that its height can be measured.
    update_meter = make(tk, "ttk::frame", updates, {"-style", "Card.TFrame"});
    pack(tk,
         make(tk, "ttk::label", update_meter,
              {"-textvariable", update_percent, "-style", "CardText.TLabel", "-width", 5, "-anchor", "e"}),
         {"-side", "right", "-padx", s.pair(8, 0)});
    update_bar = make(tk, "ttk::progressbar", update_meter,
                      {"-maximum", 100, "-style", "Update.Horizontal.TProgressbar", "-orient", "horizontal"});
    pack(tk, update_bar, {"-side", "left", "-fill", "x", "-expand", 1});
    // The meter's room is kept from the start by an empty frame of its height, so a download
    // never makes the window taller.
    tk.call({"update", "idletasks"});
    // Tk works out a frame's requested height from its packed children at idle time, so reading it
    // before the idle tasks ran would give the height of an unarranged frame. The placeholder has
    // no children and therefore keeps the height it is given.
    meter_room_ = make(tk, "ttk::frame", updates,
                       {"-style", "Card.TFrame", "-height", tk.call({"winfo", "reqheight", update_meter})});
    pack(tk, meter_room_, {"-fill", "x", "-pady", s.pair(4, 0)});
}

void UpdatePanel::withdraw() {
    card.withdraw();
    render();
}

void UpdatePanel::check_update() {
    // The closing test comes first because `begin_check` changes the card: during closing it must
    // not be left showing a check that no worker will finish.
    if (window_.closing || !card.begin_check()) return;
    render();
    // It posts its own events; after `close` they are dropped.
    background_.run([port = &port_, version = version_, events = events_](const CancelFlag& stop) {
        // The task owns copies of the version and the queue pointer, but `port` is a bare pointer,
        // so the port must outlive the run. The empty result is returned because the outcome has
        // already been posted as an event.
        run_update_check(*port, version, stop, events);
        return std::optional<Event>();
    });
}

void UpdatePanel::install_update() {
    if (window_.closing || !card.request_install()) return;
    // Called after `request_install`, so `card.requested()` already holds the update when the
    // callback runs.
    install_();
}

void UpdatePanel::schedule_update() {
    if (window_.closing || !card.toggle_schedule()) return;
    render();
}

void UpdatePanel::handle(const UpdateProgressEvent& event) {
    card.progress(event);
    render();
}

void UpdatePanel::handle(const UpdateStatusEvent& event) {
    card.failed(event.text);
    render();
}

void UpdatePanel::handle(const UpdateCurrentEvent& event) {
    card.current(event.text);
    render();
}

void UpdatePanel::handle(const UpdateReadyEvent& event) {
    card.ready({event.installer, event.release});
    render();
}

// Safe to repeat after any card change: texts, states and values are simply set again, while
// packing changes only when a shown flag differs from its placed flag.
void UpdatePanel::render() {
    Tk& tk = tk_;
    tk.set_var(update_status, card.status);
    tk.call({update_check, "configure", "-state", card.check_enabled ? "normal" : "disabled"});
    tk.call({update_schedule, "configure", "-text", card.schedule_text});
    for (const auto& button : {update_install, update_schedule})
        tk.call({button, "configure", "-state", card.buttons_enabled ? "normal" : "disabled"});
    if (card.buttons_shown && !buttons_placed_) {
        // From the right edge: "立即安装", then the second button, then "检查更新".
        pack(tk, update_install, {"-side", "right", "-before", update_check});
        // Widgets packed to the right take their space in packing order, the first one outermost.
        // Inserting each button directly before the check button gives the order install,
        // schedule, check; without `-before` they would land to the left of the check button.
        pack(tk, update_schedule, {"-side", "right", "-padx", window_.scale.pair(0, 7), "-before", update_check});
    } else if (!card.buttons_shown && buttons_placed_) {
        tk.call({"pack", "forget", update_install, update_schedule});
    }
    buttons_placed_ = card.buttons_shown;
    tk.call({update_bar, "configure", "-value", card.percent});
    tk.set_var(update_percent, std::to_string(card.percent) + "%");
    if (card.meter_shown && !meter_placed_) {
        // The incoming frame is packed while the outgoing one is still in place, because `-after`
        // needs a packed sibling; forgetting first would make this command fail. The same order
        // holds for the swap back. During a download the first progress event makes the swap, and
        // later ones change only the text and the bar.
        pack(tk, update_meter, {"-fill", "x", "-pady", window_.scale.pair(4, 0), "-after", meter_room_});
        tk.call({"pack", "forget", meter_room_});
    } else if (!card.meter_shown && meter_placed_) {
        pack(tk, meter_room_, {"-fill", "x", "-pady", window_.scale.pair(4, 0), "-after", update_meter});
        tk.call({"pack", "forget", update_meter});
    }
    meter_placed_ = card.meter_shown;
}

}  // namespace kestrune::ui
