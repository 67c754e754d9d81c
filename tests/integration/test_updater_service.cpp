// The update road against the stand-in service itself, serving at the official origin of the
// test build: its manifest, its installer download, and a scripted answer for a fault.
#include "core/updater.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "core/api.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "support_api_service.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The stand-in service with its HTTPS instance on the official origin's port (shared with other
// suites, so a start that finds the port taken is tried again).
class OfficialService {
public:
    OfficialService() {
        const std::string port = OFFICIAL_ORIGIN.substr(OFFICIAL_ORIGIN.rfind(':') + 1);
        for (int attempt = 0; attempt < 150 && !process_; ++attempt) {
            platform::ProcessOptions launch;
            launch.argv = {std::string(KESTRUNE_BINARY_DIR) + "/tools/service/kestrune-service",
                           "--control",
                           "--http-port",
                           "0",
                           "--https-port",
                           port};
            launch.stdout_pipe = true;
            auto started = platform::Process::start(launch);
            std::string line;
            if (started->read_line(line) && std::sscanf(line.c_str(), "ready http=%hu", &http_) == 1) {
                process_ = std::move(started);
            } else {
                started->wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (!process_) throw std::runtime_error("the stand-in service could not take the official port");
    }
    ~OfficialService() {
        process_->kill();
        process_->wait();
    }
    void script(const std::string& path, const Json& answers) {
        const std::string body = dump_json(Json{{"path", path}, {"method", ""}, {"answers", answers}});
        const std::string answer = testing::raw_exchange(
            http_, "POST /_control/script HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(testing::raw_status(answer), 200) << answer;
    }

private:
    std::unique_ptr<platform::Process> process_;
    std::uint16_t http_ = 0;
};

TEST(UpdaterAgainstStandInService, CheckDownloadAndVerify) {
    OfficialService service;
    DesktopAPI api(OFFICIAL_ORIGIN);
    const auto release = check_release(api, "1.0.0");
    ASSERT_TRUE(release);
    EXPECT_FALSE(check_release(api, release->version));  // the offered version is current

    const fs::path folder = fs::path(::testing::TempDir()) / "kestrune-updater-service";
    fs::remove_all(folder);
    fs::create_directories(folder);
    CancelFlag stop;
    std::pair<std::int64_t, std::int64_t> last{};
    const auto path =
        download_release(api, *release, folder.string(), stop, [&](std::int64_t received, std::int64_t total) {
            last = {received, total};
        });
    ASSERT_TRUE(path);
    EXPECT_EQ(last, std::make_pair(release->size, release->size));
    std::ifstream in(*path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), release->size);
    EXPECT_EQ(platform::hex(platform::sha256(bytes)), release->sha256);
    EXPECT_FALSE(fs::exists(folder / release->partial_filename()));

    // A scripted partial answer is refused and leaves the verified installer alone.
    service.script("/download/" + release->filename(), Json::array({Json{{"status", 206}, {"body", "partial"}}}));
    try {
        download_release(api, *release, folder.string(), stop);
        ADD_FAILURE() << "a 206 answer was accepted";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "update_invalid");
    }
    EXPECT_EQ(fs::file_size(*path), static_cast<std::uintmax_t>(release->size));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kestrune
