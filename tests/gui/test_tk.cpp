// The Tk layer hands values to Tcl as objects: nothing in a value is ever run as script.
#include <gtest/gtest.h>
#include <malloc.h>
#include <tcl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/platform.hpp"
#include "support_pump.hpp"
#include "ui/tk.hpp"

using kestrune::ui::TclError;
using kestrune::ui::Tk;

TEST(TkLayer, TextReachesWidgetsVerbatim) {
    Tk tk;
    tk.set_var("::probe", 0);
    tk.command("probe", [&](const Tk::Words&) { tk.set_var("::probe", 1); });
    const std::vector<std::string> texts = {
        "[exec echo owned]",
        "[probe]",
        "$probe",
        "$::env(HOME)",
        "{unbalanced",
        "} {",
        "a\\nb \"q\"",
        "节点 🇭🇰 香港 😀",
        "𝄞 outside the BMP",
        std::string("nul\0byte", 8),
        "",
    };
    for (const auto& text : texts) {
        const std::string label = tk.child(".");
        tk.call({"ttk::label", label, "-text", text});
        EXPECT_EQ(tk.call_text({label, "cget", "-text"}), text);
        tk.call({"pack", label});
        tk.set_var("::value", text);
        EXPECT_EQ(tk.get_var("::value"), text);
        // Character-level work inside Tcl (what Tk's own scripts do with a label's text) must
        // see whole characters: raw 4-byte UTF-8 would come back mangled here.
        EXPECT_EQ(tk.call_text({"string", "range", text, 0, "end"}), text);
        EXPECT_EQ(tk.call_text({"string", "map", kestrune::ui::list({"\x01", "-"}), text}), text);
    }
    tk.call({"update"});
    EXPECT_EQ(tk.get_var("::probe"), "0") << "a value ran as a command";
}

TEST(TkLayer, CallbacksReceiveWordsAndErrorsBecomeExceptions) {
    Tk tk;
    std::vector<std::string> seen;
    const std::string name = tk.callback_words([&](const Tk::Words& words) { seen = words; });
    tk.call({name, "😀 [x]", "$y"});
    EXPECT_EQ(seen, (std::vector<std::string>{"😀 [x]", "$y"}));

    const std::string failing = tk.callback([] { throw std::runtime_error("broken 😀"); });
    try {
        tk.call({failing});
        FAIL() << "no exception";
    } catch (const TclError& error) {
        EXPECT_EQ(std::string(error.what()), "broken 😀");
    }
    EXPECT_THROW(tk.call({"no-such-command"}), TclError);
    EXPECT_THROW(tk.get_var("::never_set"), TclError);
}

TEST(TkLayer, TimersRunOnTheEventLoopAndDieWithTheInterpreter) {
    int fired = 0;
    {
        Tk tk;
        tk.after(10, [&] { ++fired; });
        tk.after(60000, [&] { fired += 100; });
        EXPECT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return fired == 1; }));
        // Set while the interpreter's last destroy runs, as a window's <Destroy> handler may.
        const std::string on_destroy = tk.callback([&] {
            tk.after(0, [&] { fired += 1000; });
            tk.at_idle([&] { fired += 10000; });
        });
        tk.call({"bind", ".", "<Destroy>", on_destroy});
    }
    // A second interpreter in the same process runs its own timers, never the first one's.
    Tk tk;
    int again = 0;
    tk.after(5, [&] { ++again; });
    EXPECT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return again == 1; }));
    EXPECT_EQ(fired, 1);
}

TEST(TkLayer, PhotoKeepsPixels) {
    Tk tk;
    kestrune::ui::Rgba image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    const std::string name = tk.photo(image);
    EXPECT_EQ(tk.call_text({name, "get", 0, 0}), "255 0 0");
    EXPECT_EQ(tk.call_text({name, "get", 1, 0}), "0 0 255");
    EXPECT_EQ(tk.call_text({name, "transparency", "get", 1, 0}), "0");
}

// Fontconfig picks the Chinese fallback of "sans-serif" in its own language order: Japanese glyph
// forms, and a Chinese face of its own for each size.
TEST(TkLayer, OnX11TheToolkitsOwnFontsDrawChineseInTheClientsFamily) {
    Tk tk;
    if (tk.call_text({"tk", "windowingsystem"}) != "x11") GTEST_SKIP() << "fontconfig fallback is X11's";
    for (const char* name : {"TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkCaptionFont", "TkMenuFont"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tk.call_text({"font", "actual", name, "-family"}), kestrune::platform::UI_FONT_FAMILY);
    }
    EXPECT_NE(tk.call_text({"font", "actual", "TkFixedFont", "-family"}), kestrune::platform::UI_FONT_FAMILY);
}

TEST(TkLayer, ACommandMayForgetItselfWhileItRuns) {
    // What a dialog's close button does: destroying the dialog forgets the button's command.
    Tk tk;
    std::string name, seen;
    name = tk.callback([&tk, &name, &seen, text = std::string("the capture outlives the forget 😀")] {
        tk.forget(name);
        seen = text;
    });
    tk.call({name});
    EXPECT_EQ(seen, "the capture outlives the forget 😀");
    EXPECT_THROW(tk.call({name}), TclError);
}

TEST(TkLayer, AWakeCoalescesRequestsFromAnyThreadIntoOneRunOnTheUiThread) {
    Tk tk;
    int runs = 0;
    std::thread::id ran_on;
    kestrune::ui::Wake wake(tk, [&] {
        ++runs;
        ran_on = std::this_thread::get_id();
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 100; ++i) wake.request();
        });
    for (auto& poster : posters) poster.join();
    // A run inside `update idletasks` would re-enter whoever is laying out widgets.
    tk.call({"update", "idletasks"});
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return runs == 1; }));
    kestrune::gui_test::pump_for(tk, std::chrono::milliseconds(30));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Once run, the next request wakes again.
    std::thread([&] { wake.request(); }).join();
    EXPECT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return runs == 2; }));
}

TEST(TkLayer, AWakeGoneBeforeItsRunNeverRuns) {
    Tk tk;
    int runs = 0;
    {
        kestrune::ui::Wake wake(tk, [&] { ++runs; });
        std::thread([&] { wake.request(); }).join();
    }
    kestrune::gui_test::pump_for(tk, std::chrono::milliseconds(50));
    EXPECT_EQ(runs, 0);
}

// A failure that escapes into the event loop, as a C++ exception from a timer or a binding.
TEST(TkLayer, ABackgroundErrorShowsTheClientsOwnBoxAndTheLoopGoesOn) {
    const std::string general = kestrune::general_fallback();
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string shown;
    } cases[] = {
        {"coded", [] { throw kestrune::ClientError("rate_limited"); }, "操作太频繁，请稍后重试。"},
        {"plain runtime error with a code", [] { throw std::runtime_error("xray_missing"); }, "未找到 Xray 内核。"},
        {"code without a message", [] { throw kestrune::ClientError("api_error", 500); }, general},
        {"text that is no code", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3)"); }, general},
        {"kind without a code", [] { throw kestrune::IoError("pipe"); }, general},
        {"not an exception", [] { throw 7; }, general},
    };
    Tk tk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title, text, icon;
        bool toolkit_box = false;
        std::function<void()> answer = [&] {
            if (tk.call_text({"winfo", "exists", ".bgerrorDialog"}) == "1") {
                toolkit_box = true;
                tk.call({"destroy", ".bgerrorDialog"});
                return;
            }
            if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) != "1") {
                tk.after(10, answer);
                return;
            }
            title = tk.call_text({"wm", "title", ".__tk__messagebox"});
            text = tk.call_text({".__tk__messagebox.msg", "cget", "-text"});
            icon = tk.call_text({".__tk__messagebox.bitmap", "cget", "-image"});
            tk.call({".__tk__messagebox.ok", "invoke"});
        };
        tk.after(10, answer);
        tk.after(0, c.fail);
        ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return !text.empty() || toolkit_box; }));
        EXPECT_FALSE(toolkit_box) << "the toolkit's own box showed";
        EXPECT_EQ(title, "Kestrune");
        EXPECT_EQ(text, c.shown);
        EXPECT_EQ(icon, "::tk::icons::error");
        // The loop runs on.
        bool later = false;
        tk.after(0, [&] { later = true; });
        EXPECT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return later; }));
    }

    // A binding's command fails the same way; a burst of failures shows one box, not a stack.
    int boxes = 0;
    std::function<void()> count = [&] {
        if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) == "1") {
            ++boxes;
            EXPECT_EQ(tk.call_text({".__tk__messagebox.msg", "cget", "-text"}),
                      "检测到系统代理脚本，无法安全切换到手动代理。");
            tk.call({".__tk__messagebox.ok", "invoke"});
        }
        tk.after(10, count);
    };
    tk.after(10, count);
    tk.call({"bind", ".", "<<Failing>>", tk.callback([] { throw kestrune::ClientError("proxy_pac"); })});
    for (int i = 0; i < 3; ++i) tk.call({"event", "generate", ".", "<<Failing>>", "-when", "tail"});
    ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return boxes >= 1; }));
    kestrune::gui_test::pump_for(tk, std::chrono::milliseconds(200));
    EXPECT_EQ(boxes, 1) << "errors that came while the box showed each added a box";
}

TEST(TkLayer, AWakeRousesAnEventLoopThatSleepsWithNothingElseToDo) {
    // The main loop blocks in the notifier; the wake must end that wait itself, not the next timer.
    Tk tk;
    bool ran = false, watchdog = false;
    kestrune::ui::Wake wake(tk, [&] { ran = true; });
    tk.after(3000, [&] { watchdog = true; });
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wake.request();
    });
    while (!ran && !watchdog) Tcl_DoOneEvent(0);
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(watchdog);
}

TEST(TkLayer, WakesFromShortLivedWorkersLeaveNothingOnTheHeap) {
    // Tcl keeps an allocator cache per thread that a worker never finalizes: a worker that
    // allocated through Tcl to wake the window left about 16 KB behind for good.
    Tk tk;
    int runs = 0;
    kestrune::ui::Wake wake(tk, [&] { ++runs; });
    auto wake_from_a_new_thread = [&] {
        const int before = runs;
        std::thread([&] { wake.request(); }).join();
        ASSERT_TRUE(kestrune::gui_test::pump_until(tk, [&] { return runs == before + 1; }));
    };
    for (int i = 0; i < 20; ++i) wake_from_a_new_thread();
    const std::size_t heap = mallinfo2().uordblks;
    constexpr int WORKERS = 300;
    for (int i = 0; i < WORKERS; ++i) wake_from_a_new_thread();
    const auto growth = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap);
    EXPECT_LT(growth, WORKERS * 512) << growth / WORKERS << " bytes per worker";
}

TEST(TkLayer, ChildPathsAreNeverGivenTwiceAndRebuildingAWindowLeavesNothingOnTheHeap) {
    // The toolkit keeps every distinct window name for good: a dialog whose widgets took fresh
    // names at each opening grew the heap by about 100 bytes a widget, each time.
    Tk tk;
    constexpr int WARM = 20, BUILDS = 300, WIDGETS = 34;
    std::vector<std::string> given;  // short enough to stay inside their strings
    given.reserve((WARM + BUILDS) * WIDGETS);
    const auto build = [&] {
        const std::string top = tk.child(".");
        tk.call({"toplevel", top});
        given.push_back(top);
        for (int i = 0; i < 3; ++i) {
            const std::string frame = tk.child(top);
            tk.call({"ttk::frame", frame});
            given.push_back(frame);
            for (int j = 0; j < 10; ++j) {
                given.push_back(tk.child(frame));
                tk.call({"ttk::label", given.back(), "-text", "标签"});
            }
        }
        tk.call({"destroy", top});
    };
    for (int i = 0; i < WARM; ++i) build();
    const std::size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < BUILDS; ++i) build();
    const auto growth = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap);
    EXPECT_LT(growth, BUILDS * 256) << growth / BUILDS << " bytes per build of " << WIDGETS << " widgets";

    ASSERT_EQ(given.size(), static_cast<std::size_t>((WARM + BUILDS) * WIDGETS));
    std::sort(given.begin(), given.end());
    EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end()) << "a path was given twice";
}
