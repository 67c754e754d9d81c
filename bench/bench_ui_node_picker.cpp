// The node picker's 200 ms refresh with a full catalogue (32 nodes): the common case, where
// nothing is new, and a changed catalogue, which rebuilds the whole table.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "ui/node_dialog.hpp"
#include "ui/tk.hpp"

namespace {

using kestrune::Node;

// The toolkit needs a display: the one in DISPLAY, or an Xvfb kept for the whole run.
kestrune::ui::Tk& toolkit() {
    // Function statics, so the benchmarks share one server and one interpreter, and the first call
    // alone pays for starting them. Static storage also lets the exit handler below name both
    // without capturing them.
    static std::unique_ptr<kestrune::platform::Process> server;
    static std::unique_ptr<kestrune::ui::Tk> tk;
    if (tk) return *tk;
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (!display || !*display) {
        kestrune::platform::ProcessOptions launch;
        // With -displayfd 1 the server picks a free display itself and writes its number to
        // standard output, hence the pipe.
        launch.argv = {"/usr/bin/Xvfb", "-displayfd", "1",   "-screen", "0",
                       "1280x800x24",   "-nolisten",  "tcp", "-noreset"};
        launch.stdout_pipe = true;
        server = kestrune::platform::Process::start(launch);
        std::string number;
        // Blocks until the server reports its number, so the toolkit doesn't connect too early;
        // "99" becomes ":99".
        server->read_line(number);
        setenv("DISPLAY", (":" + number).c_str(), 1);
        // The toolkit goes first, while its display still exists; the server is then killed and
        // waited for. Registered only when this program started the server.
        std::atexit([] {
            tk.reset();
            server->kill();
            server->wait();
        });
    }
    tk = std::make_unique<kestrune::ui::Tk>();
    tk->call({"wm", "withdraw", "."});
    return *tk;
}

// Depends on the generation alone: the same number gives equal nodes, another changes every id.
// Generation 0, node 7 has the id "0-7" padded with 61 letters "a" to 64 characters.
std::vector<Node> catalogue(int generation) {
    std::vector<Node> nodes;
    for (int i = 0; i < 32; ++i) {
        const std::string n = std::to_string(i);
        std::string id = std::to_string(generation) + "-" + n;
        id.resize(64, 'a');
        // The label mixes multi-byte text, an emoji beyond the 16-bit range, and brackets and
        // braces, which are special to Tcl.
        nodes.push_back(Node{id, "东京 " + n + " 😀 [x] {y}", "node" + n + ".example.net:443",
                             "vless://0f8b3c2e-1d4a-4e5b-9c6d-7a8b9c0d1e2f@node" + n +
                                 ".example.net:443?security=reality&type=tcp&sni=www.example.com&pbk=" +
                                 std::string(43, 'k') + "&sid=0123abcd#" + n});
    }
    return nodes;
}

class Catalogue : public kestrune::ui::NodesPort {
public:
    std::shared_ptr<const std::vector<Node>> current = std::make_shared<const std::vector<Node>>(catalogue(0));
    std::shared_ptr<const std::vector<Node>> nodes() const override { return current; }
    // Needs at least eight nodes, or at() throws. The id follows the generation, so it changes
    // with the catalogue.
    std::string preferred_node() const override { return current->at(7).id; }
    std::optional<std::string> active_node_id() const override { return std::nullopt; }
    bool select_node(const std::string&) override { return false; }
    kestrune::SpeedResult speed_test(const Node&, kestrune::CancelFlag&) override { return {}; }
};

void BM_PickerRefreshNothingNew(benchmark::State& state) {
    Catalogue port;
    const kestrune::ui::WindowState window;
    kestrune::ui::NodeDialog picker(toolkit(), port, window, [](const std::string&) {});
    picker.open_or_raise();
    for (auto _ : state) picker.refresh();
}

void BM_PickerRefreshEqualCatalogueAnew(benchmark::State& state) {
    // A new value equal to the shown one, as after a reconnection to the same account.
    Catalogue port;
    const kestrune::ui::WindowState window;
    kestrune::ui::NodeDialog picker(toolkit(), port, window, [](const std::string&) {});
    picker.open_or_raise();
    const std::vector<Node> same = catalogue(0);
    for (auto _ : state) {
        // Copying the 32 nodes stays out of the measured time.
        state.PauseTiming();
        port.current = std::make_shared<const std::vector<Node>>(same);
        state.ResumeTiming();
        picker.refresh();
    }
}

void BM_PickerRebuild32(benchmark::State& state) {
    Catalogue port;
    const kestrune::ui::WindowState window;
    kestrune::ui::NodeDialog picker(toolkit(), port, window, [](const std::string&) {});
    picker.open_or_raise();
    // Both are built before the loop, so an iteration only swaps a pointer. The picker opens on
    // generation 0 and then sees 1, 2, 1, 2, so every refresh meets different ids.
    const std::vector<std::shared_ptr<const std::vector<Node>>> generations = {
        std::make_shared<const std::vector<Node>>(catalogue(1)),
        std::make_shared<const std::vector<Node>>(catalogue(2))};
    std::size_t next = 0;
    for (auto _ : state) {
        port.current = generations[next++ % 2];
        picker.refresh();
    }
}

}  // namespace

BENCHMARK(BM_PickerRefreshNothingNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickerRefreshEqualCatalogueAnew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickerRebuild32)->Unit(benchmark::kMillisecond);
