// The window mode's start-up: the instance lock, failures shown in one dialog, exit statuses.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/run_gui.hpp"
#include "base/errors.hpp"
#include "core/updater.hpp"
#include "platform/family.hpp"
#include "support_fake_connection.hpp"
#include "support_held_fake.hpp"
#include "support_pump.hpp"

using kestrune::gui_test::FakeConnection;
using kestrune::gui_test::find_button;
using kestrune::gui_test::held;
using kestrune::ui::Tk;

namespace {

// Gives each test a home folder of its own and points HOME at it, so that the lock and data files
// made by run_window stay out of the real user's folder. The process id and test name keep
// parallel runs apart.
class RunGuiTest : public testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("kestrune-gui-" + std::to_string(::getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    // Reads the text of the next message box, then dismisses it.
    void capture_dialog(Tk& tk) {
        tk.after(20, [this, &tk] {
            // Looks every 20 ms until the box exists. Call it before run_window, which does not
            // return while the box is up. The timer keeps references to the fixture and to tk, so
            // both must outlive it.
            if (tk.call_text({"winfo", "exists", ".__tk__messagebox"}) != "1") return capture_dialog(tk);
            dialog_title = tk.call_text({"wm", "title", ".__tk__messagebox"});
            dialog_text = tk.call_text({".__tk__messagebox.msg", "cget", "-text"});
            tk.call({".__tk__messagebox.ok", "invoke"});
        });
    }

    std::filesystem::path home;
    std::string dialog_title, dialog_text;
    // How often run_window asked for a connection. Zero shows that it gave up before that step.
    int made = 0;
};

}  // namespace

// A read-only data folder for the object's life: a read-only file system over it for root, whom
// no mode stops; its mode for anyone else. `ready` is false where neither can be had.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& folder) : folder_(folder) {
        // Root ignores mode bits, so an empty read-only tmpfs is laid over the folder instead.
        // That needs the right to mount, which root in a container may lack; both flags then stay
        // false and ready() reports it.
        if (::geteuid() == 0) mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_RDONLY, "mode=0700") == 0;
        else chmodded_ = ::chmod(folder_.c_str(), 0500) == 0;
    }
    // Undoes only the step that worked. The lazy unmount succeeds even if something still has the
    // folder open, and without this clean-up the test's home could not be deleted.
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        if (chmodded_) ::chmod(folder_.c_str(), 0700);
    }
    bool ready() const { return mounted_ || chmodded_; }

private:
    std::string folder_;
    bool mounted_ = false, chmodded_ = false;
};

TEST_F(RunGuiTest, StartFailuresShowOneDialogAndExitWithOne) {
    const std::string data_folder_text = "无法写入本机数据文件夹，请检查磁盘空间和文件夹权限后重试。";
    const std::filesystem::path folder = home / "Library" / "Application Support" / "Kestrune Proxy";
    // Declared outside the table so that a case's prepare step can create it and the loop can
    // release it once the checks are done.
    std::unique_ptr<ReadOnlyFolder> read_only;
    struct Case {
        const char* name;
        bool hold_lock;
        std::function<void()> fail;
        std::string shown;
        std::function<bool()> prepare = [] { return true; };  // false: the case cannot be made here
    };
    const Case cases[] = {
        {"second instance", true, nullptr, "Kestrune 已在运行，或正在恢复系统代理。"},
        {"bad origin", false, [] { throw kestrune::ClientError("invalid_origin"); }, "请检查业务 API 地址。"},
        {"failure without a code", false, [] { throw kestrune::IoError("disk"); },
         "系统操作失败，请检查系统代理设置后重试。"},
        {"a data folder that is a file", false, nullptr, data_folder_text,
         [&] {
             std::filesystem::create_directories(folder.parent_path());
             std::ofstream(folder) << "not a folder";
             return true;
         }},
        {"app.lock that is a folder", false, nullptr, data_folder_text,
         [&] { return std::filesystem::create_directories(folder / "app.lock"); }},
        {"a read-only data folder", false, nullptr, data_folder_text,
         [&] {
             std::filesystem::create_directories(folder);
             read_only = std::make_unique<ReadOnlyFolder>(folder.string());
             return read_only->ready();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty home. An earlier one may have left a file where the data
        // folder belongs, which would make the next case fail for the wrong reason.
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        if (!c.prepare()) {
            // A machine that cannot make the folder read-only skips the case with a printed line,
            // and the remaining cases still run.
            std::printf("skipped \"%s\": it cannot be made on this machine\n", c.name);
            continue;
        }
        dialog_title.clear();
        dialog_text.clear();
        made = 0;
        // Taken before run_window and kept to the end of the iteration, it plays the instance that
        // is already running. The variable hides the helper of the same name, which is why the
        // callback below spells out held in full.
        std::unique_ptr<kestrune::platform::LocalLock> held;
        if (c.hold_lock)
            held = std::make_unique<kestrune::platform::LocalLock>(
                (std::filesystem::path(kestrune::platform::data_dir()) / "app.lock").string());
        Tk tk;
        capture_dialog(tk);
        const int status = kestrune::app::run_window(
            tk, "http://127.0.0.1:18080", "/nonexistent/xray", [&](auto&&...) -> kestrune::app::OpenConnection {
                ++made;
                // Throws out of the connection factory, as a real failure to build the connection
                // would. The cases without a hook must fail before this point, at the lock or the
                // data folder.
                if (c.fail) c.fail();
                return kestrune::gui_test::held(std::make_shared<FakeConnection>());
            });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(dialog_title, "Kestrune");
        EXPECT_EQ(dialog_text, c.shown);
        EXPECT_FALSE(tk.root_exists());
        if (c.hold_lock) {
            // The lock must come first: a second instance that built its connection would already
            // be working beside the running one.
            EXPECT_EQ(made, 0) << "the connection was built without the instance lock";
        }
        // Must happen before the next round, whose remove_all cannot clear a folder that is still
        // read-only or mounted.
        read_only.reset();
    }
}

TEST_F(RunGuiTest, QuitRestoresThenReleasesTheLock) {
    FakeConnection* connection = nullptr;
    Tk tk;
    // The application's quit hook, as the Dock's Quit command would call it.
    tk.after(400, [&] { tk.call({"::tk::mac::Quit"}); });
    const int status = kestrune::app::run_window(tk, "http://127.0.0.1:18080", "/nonexistent/xray",
                                                 [&](auto&&...) -> kestrune::app::OpenConnection {
                                                     auto fake = std::make_shared<FakeConnection>();
                                                     connection = fake.get();
                                                     return held(fake);
                                                 });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(tk.root_exists());
    // The lock is free again for the next start.
    EXPECT_NO_THROW(
        kestrune::platform::LocalLock((std::filesystem::path(kestrune::platform::data_dir()) / "app.lock").string()));
}

namespace {

// Presses the buttons in order, each once it shows.
void press(Tk& tk, std::vector<std::string> buttons) {
    // Ends when the list is used up or the window is gone. The second case matters because a
    // pressed button may itself close the client.
    if (buttons.empty() || !tk.root_exists()) return;
    tk.after(50, [&tk, buttons]() mutable {
        if (!tk.root_exists()) return;
        const std::string path = find_button(tk, buttons.front());
        // A button that is not there yet leaves the list as it is, and the same label is looked
        // for again 50 ms later. With "退出时安装" and "退出程序", the exit button is therefore not touched
        // until the install choice was pressed.
        if (!path.empty()) {
            buttons.erase(buttons.begin());
            tk.call({path, "invoke"});
        }
        press(tk, buttons);
    });
}

}  // namespace

// Goes from the offered update to the hand-over through real button presses. The hook must run
// only if the user chose to install and the proxy was restored, and by then the instance lock must
// be free.
TEST_F(RunGuiTest, StagedUpdateIsHandedOverOnlyAfterTheLocksAreGone) {
    const kestrune::Release release{"1.2.4", std::string(64, 'a'), 4096};
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        std::function<void()> restore_failure, launch_failure;
        bool handed_over, restart;
        int status;
        std::string alert;
    };
    // The last two cases fail at different points. When the proxy is not restored, the hook is
    // never called and the status is still 0. When the launch fails, the hook was called and
    // threw, so the status is 1 and the alert is shown.
    const Case cases[] = {
        {"install now", {"立即安装"}, nullptr, nullptr, true, true, 0, ""},
        {"install at exit", {"退出时安装", "退出程序"}, nullptr, nullptr, true, false, 0, ""},
        {"not chosen", {"退出程序"}, nullptr, nullptr, false, false, 0, ""},
        {"proxy not restored",
         {"立即安装"},
         [] { throw std::runtime_error("windows_operation_failed"); },
         nullptr,
         false,
         false,
         0,
         ""},
        {"launch fails",
         {"立即安装"},
         nullptr,
         [] { throw kestrune::IoError("SystemRoot is not set"); },
         true,
         true,
         1,
         "无法启动更新安装，请重新打开客户端后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tk tk;
        int handed = 0;
        bool locks_free = false, restart = false;
        std::string installer, alert;
        // Replaces what a test cannot use for real: the platform choice, the running version, the
        // launch of the installer and the final alert. Version 1.2.3 is below the offered 1.2.4,
        // so there is an update to offer.
        kestrune::app::WindowSeams seams;
        seams.mac = false;
        seams.version = "1.2.3";
        seams.hand_off = [&](const std::string& path, const kestrune::Release& r, bool again) {
            ++handed;
            installer = path;
            restart = again;
            EXPECT_EQ(r, release);
            // The installer replaces this client's files: nothing of the window may still hold them.
            try {
                // Takes the lock and drops it again at the end of the block. If the window still
                // held it, the constructor would throw and locks_free would stay false.
                kestrune::platform::LocalLock probe(
                    (std::filesystem::path(kestrune::platform::data_dir()) / "app.lock").string());
                locks_free = true;
            } catch (const std::exception&) {
            }
            // Thrown last, so that the path, the restart flag and the lock result are already
            // recorded when the launch fails.
            if (c.launch_failure) c.launch_failure();
        };
        seams.alert = [&](const std::string& text) { alert = text; };
        // Only this case brings up a message box of Tk's own, and it has to be dismissed for
        // run_window to return. The launch failure goes through the alert hook instead.
        if (c.restore_failure) capture_dialog(tk);
        press(tk, c.buttons);
        const int status = kestrune::app::run_window(
            tk, kestrune::OFFICIAL_ORIGIN, "/nonexistent/xray",
            [&](auto&&...) -> kestrune::app::OpenConnection {
                auto fake = std::make_shared<FakeConnection>();
                fake->origin = kestrune::OFFICIAL_ORIGIN;
                fake->release_check = [&](const std::string&) { return std::optional<kestrune::Release>(release); };
                fake->release_download = [](const kestrune::Release& r, const kestrune::CancelFlag&,
                                            const kestrune::DownloadProgress&) {
                    // Nothing is downloaded. The path is built from the release's own file name,
                    // which for 1.2.4 gives the installer path checked below.
                    return std::optional<std::string>("/data/" + r.filename());
                };
                fake->disconnecting.fail = c.restore_failure;
                return held(fake);
            },
            seams);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(handed, c.handed_over ? 1 : 0);
        EXPECT_EQ(alert, c.alert);
        if (c.handed_over) {
            EXPECT_TRUE(locks_free);
            EXPECT_EQ(installer, "/data/Kestrune-Setup-1.2.4-x64.exe");
            EXPECT_EQ(restart, c.restart);
        }
        if (c.restore_failure) {
            EXPECT_EQ(dialog_text, "系统代理恢复未确认。请重新启动客户端恢复，或检查系统代理设置。");
        }
    }
}

TEST_F(RunGuiTest, QuitSignalsRunTheClosingSequence) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        // A test runner may have started this process with SIGINT ignored; a person's client
        // in a terminal has it at its default.
        std::signal(number, SIG_DFL);
        // Counted atomically, so the number holds whichever thread runs the disconnect.
        std::atomic<int> restores{0};
        Tk tk;
        // As a terminal's Ctrl-C or a system shutdown would send it, once the window is up.
        tk.after(400, [number] { std::raise(number); });
        const int status = kestrune::app::run_window(tk, "http://127.0.0.1:18080", "/nonexistent/xray",
                                                     [&](auto&&...) -> kestrune::app::OpenConnection {
                                                         auto fake = std::make_shared<FakeConnection>();
                                                         // The failure hook serves as a counter here. It does
                                                         // not throw, so the disconnect succeeds and the
                                                         // close can go on to its end.
                                                         fake->disconnecting.fail = [&] { ++restores; };
                                                         return held(fake);
                                                     });
        EXPECT_EQ(status, 0);
        EXPECT_GE(restores.load(), 1) << "the system proxy was not restored";
        EXPECT_FALSE(tk.root_exists());
        // The temporary lock is taken and released within this statement, so it does not stand in
        // the way of the next signal's run.
        EXPECT_NO_THROW(kestrune::platform::LocalLock(
            (std::filesystem::path(kestrune::platform::data_dir()) / "app.lock").string()));
        // Outside the window mode the signal is the system's again.
        EXPECT_EQ(std::signal(number, SIG_DFL), SIG_DFL);
    }
}
