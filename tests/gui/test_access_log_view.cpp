// The access-log listing over the real Tk: what it shows, how little a refresh touches the
// text widget, where the reader's view stays, and its filter, copy, clear and keys.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/access_log.hpp"
#include "support_pump.hpp"
#include "ui/access_log_rules.hpp"
#include "ui/access_log_view.hpp"
#include "ui/dialog_scope.hpp"
#include "ui/theme.hpp"
#include "ui/tk.hpp"

using kestrune::AccessEntry;
using kestrune::AccessLog;
using namespace kestrune::ui;

namespace {

AccessEntry record(int n, const char* route = "proxy") {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2024/05/01 08:%02d:%02d.%06d", n / 60 % 60, n % 60, n);
    return {stamp, route, "host" + std::to_string(n) + ".example.com:443"};
}

class AccessLogViewTest : public testing::Test {
protected:
    Tk tk;
    AccessLog ring;
    SwitchImages images = configure_dashboard(tk);
    Scope scope{tk};
    std::string top = tk.child(".");
    std::unique_ptr<AccessLogView> view;

    AccessLogViewTest() {
        tk.call({"wm", "withdraw", "."});
        tk.call({"toplevel", top});
        tk.call({"wm", "geometry", top, "820x300"});
        view = std::make_unique<AccessLogView>(scope, top, ring, true);
        tk.call({"pack", view->frame, "-fill", "both", "-expand", 1});
        settle();
    }
    ~AccessLogViewTest() override {
        if (counting_) tk.call({"rename", view->text, ""});
        view.reset();
        scope.release();
    }
    void settle() { tk.call({"update"}); }
    void fill(int from, int count) {
        for (int i = from; i < from + count; ++i) ring.append(record(i));
    }
    std::string content() { return tk.call_text({view->text, "get", "1.0", "end - 1 chars"}); }
    std::string joined(const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }
    int top_line() {
        settle();
        const std::string index = tk.call_text({view->text, "index", "@0,0"});
        return std::stoi(index.substr(0, index.find('.')));
    }
    std::string line(int n) {
        return tk.call_text({view->text, "get", std::to_string(n) + ".0", std::to_string(n) + ".end"});
    }

    // Every later call of the text widget's command is noted, by subcommand and whole words.
    void count_widget_calls() {
        tk.call({"rename", view->text, "::counted_text"});
        tk.call({"proc", view->text, "args", "lappend ::text_calls $args\nuplevel 1 [list ::counted_text {*}$args]"});
        counting_ = true;
        reset_calls();
    }
    void reset_calls() { tk.call({"set", "::text_calls", ""}); }
    std::vector<std::string> calls(const char* subcommand = nullptr) {
        std::vector<std::string> found;
        for (const auto& call : items(tk.call({"set", "::text_calls"}))) {
            const auto words = items(call);
            if (!subcommand || words.at(0).text() == subcommand) found.push_back(call.text());
        }
        return found;
    }

private:
    bool counting_ = false;
};

}  // namespace

TEST_F(AccessLogViewTest, SteadyRefreshesTouchOnlyTheLinesThatChanged) {
    fill(0, 500);
    view->refresh();
    EXPECT_EQ(view->shown.size(), 500u);
    EXPECT_EQ(content(), joined(view->shown));

    count_widget_calls();
    view->refresh();
    EXPECT_TRUE(calls().empty()) << "a refresh with nothing new touched the widget";

    fill(500, 5);  // five new records push the five oldest off the full ring
    view->refresh();
    EXPECT_EQ(calls("delete"), std::vector<std::string>{"delete 1.0 6.0"});
    ASSERT_EQ(calls("insert").size(), 1u);
    std::string appended;
    for (int i = 500; i < 505; ++i) appended += display_line(record(i)) + "\n";
    EXPECT_EQ(calls("insert").front(), tk.call_text({"list", "insert", "end", appended}));
    EXPECT_EQ(view->shown.front(), display_line(record(5)));
    EXPECT_EQ(content(), joined(view->shown));
    EXPECT_EQ(tk.call_text({view->text, "cget", "-state"}), "disabled");
}

TEST_F(AccessLogViewTest, RepeatedLinesAreAllShownAndAFailedAlignmentRewrites) {
    ring.append(record(1));
    ring.append(record(1));
    ring.append(record(2));
    view->refresh();
    EXPECT_EQ(content(), joined({display_line(record(1)), display_line(record(1)), display_line(record(2))}));

    count_widget_calls();
    // The first of the repeated pair drops off: its twin matches the new first row at
    // position 0, the tail does not line up, so the listing is written afresh.
    const auto kept = ring.snapshot();
    ring.clear();
    for (std::size_t i = 1; i < kept.size(); ++i) ring.append(kept[i]);
    ring.append(record(3));
    view->refresh();
    EXPECT_EQ(calls("delete"), std::vector<std::string>{"delete 1.0 end"});
    EXPECT_EQ(content(), joined({display_line(record(1)), display_line(record(2)), display_line(record(3))}));
}

TEST_F(AccessLogViewTest, WithAutomaticScrollingOffTheFirstVisibleRecordStays) {
    fill(0, 500);
    view->refresh();
    EXPECT_GT(top_line(), 400);  // automatic scrolling showed the end
    tk.set_var(view->auto_scroll, 0);
    tk.call({view->text, "yview", "100.0"});
    ASSERT_EQ(top_line(), 100);
    const std::string first = line(100);

    fill(500, 5);
    view->refresh();
    EXPECT_EQ(top_line(), 95);
    EXPECT_EQ(line(95), first);

    tk.call({view->text, "yview", "3.0"});
    fill(505, 5);
    view->refresh();
    EXPECT_EQ(top_line(), 1);  // the record at the top dropped off itself: never above line 1

    // Switching it on again scrolls to the end at once.
    tk.set_var(view->auto_scroll, 1);
    view->scroll_to_end();
    EXPECT_GT(top_line(), 400);
}

TEST_F(AccessLogViewTest, FilterByRouteOrTextAndJumpAfterAChange) {
    ring.append({"2024/05/01 08:30:00", "proxy", "203.0.113.7:443"});
    ring.append({"2024/05/01 08:30:01", "direct", "approx.example.cn:443"});
    ring.append({"2024/05/01 08:30:02", "block", "[2001:db8::1]:443"});
    fill(10, 200);
    view->refresh();
    const std::size_t all = view->shown.size();

    struct Case {
        const char* keyword;
        std::size_t count;
    };
    for (const Case& c : {Case{" PROXY ", all - 2}, Case{"prox", all - 1}, Case{"accepted", all}, Case{"DIRECT", 1u},
                          Case{"2001:DB8", 1u}, Case{"", all}}) {
        tk.set_var(view->keyword, c.keyword);  // the variable's trace renders
        EXPECT_EQ(view->shown.size(), c.count) << c.keyword;
        EXPECT_EQ(content(), joined(view->shown)) << c.keyword;
    }
    tk.set_var(view->keyword, "direct");
    EXPECT_EQ(view->shown,
              std::vector<std::string>{display_line({"2024/05/01 08:30:01", "direct", "approx.example.cn:443"})});

    // Escape in the box and the "×" button empty it.
    tk.call({"focus", "-force", view->filter_box});
    tk.call({"event", "generate", view->filter_box, "<Escape>"});
    EXPECT_EQ(tk.get_var(view->keyword), "");
    EXPECT_EQ(view->shown.size(), all);
    tk.set_var(view->keyword, "block");
    tk.call({items(tk.call({"winfo", "children", items(tk.call({"winfo", "children", view->frame})).at(0).text()}))
                 .at(2)
                 .text(),
             "invoke"});
    EXPECT_EQ(tk.get_var(view->keyword), "");

    // A filter change with automatic scrolling off starts at the first line.
    tk.set_var(view->auto_scroll, 0);
    tk.set_var(view->keyword, "example.com");
    EXPECT_EQ(top_line(), 1);
    tk.set_var(view->auto_scroll, 1);
    tk.set_var(view->keyword, "");
    EXPECT_GT(top_line(), 100);
}

TEST_F(AccessLogViewTest, WithAutomaticRefreshOffTheSnapshotStaysAndStillFilters) {
    fill(0, 10);
    ring.append(record(10, "direct"));
    view->refresh();
    tk.set_var(view->auto_refresh, 0);
    fill(100, 5);
    view->refresh();
    EXPECT_EQ(view->shown.size(), 11u);
    tk.set_var(view->keyword, "direct");
    EXPECT_EQ(view->shown, std::vector<std::string>{display_line(record(10, "direct"))});
    tk.set_var(view->keyword, "");

    // "自动刷新" switched back on refreshes at once.
    tk.set_var(view->auto_refresh, 1);
    view->refresh();
    EXPECT_EQ(view->shown.size(), 16u);

    // "清空" with automatic refresh off still empties ring and listing.
    tk.set_var(view->auto_refresh, 0);
    view->clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(content(), "");
}

TEST_F(AccessLogViewTest, ClearEmptiesTheRingTheNextViewReads) {
    fill(0, 20);
    view->refresh();
    view->clear();
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_TRUE(view->shown.empty());
    EXPECT_EQ(content(), "");

    // A view made afresh over the same ring (the dialog reopened) shows only new traffic.
    view = std::make_unique<AccessLogView>(scope, top, ring, true);
    view->refresh();
    EXPECT_TRUE(view->shown.empty());
    ring.append(record(99));
    view->refresh();
    EXPECT_EQ(view->shown, std::vector<std::string>{display_line(record(99))});

    // A connection attempt empties the ring elsewhere: the next refresh empties the listing.
    ring.clear();
    view->refresh();
    EXPECT_EQ(content(), "");
}

TEST_F(AccessLogViewTest, CopyTakesTheSelectionOrEveryShownLine) {
    tk.call({"clipboard", "clear"});
    tk.call({"clipboard", "append", "before"});
    view->copy();  // empty listing, no selection: the clipboard stays
    EXPECT_EQ(tk.call_text({"clipboard", "get"}), "before");

    fill(0, 3);
    view->refresh();
    view->copy();
    EXPECT_EQ(tk.call_text({"clipboard", "get"}),
              display_line(record(0)) + "\n" + display_line(record(1)) + "\n" + display_line(record(2)));

    tk.call({view->text, "tag", "add", "sel", "2.0", "2.10"});
    view->copy();
    EXPECT_EQ(tk.call_text({"clipboard", "get"}), display_line(record(1)).substr(0, 10));
}

TEST_F(AccessLogViewTest, ControlASelectsTheListingAndStopsTheDefaultBinding) {
    fill(0, 3);
    view->refresh();
    tk.call({"focus", "-force", view->text});
    tk.call({view->text, "mark", "set", "insert", "2.5"});
    tk.call({"event", "generate", view->text, "<Control-a>"});
    EXPECT_EQ(tk.call_text({view->text, "get", "sel.first", "sel.last"}), content());
    // The text class would have moved the insertion cursor to the line's start.
    EXPECT_EQ(tk.call_text({view->text, "index", "insert"}), "2.5");
}

TEST_F(AccessLogViewTest, OutsideTextIsShownLiterally) {
    const AccessEntry odd{"2024/05/01 08:30:00", "proxy", "[destroy .]$x{y}\\:443"};
    ring.append(odd);
    view->refresh();
    EXPECT_EQ(content(), display_line(odd) + "\n");
    tk.set_var(view->keyword, "[destroy .]");
    EXPECT_EQ(view->shown.size(), 1u);
    EXPECT_TRUE(tk.root_exists());
}
