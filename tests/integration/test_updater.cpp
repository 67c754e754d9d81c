// The update check and the installer download against a real HTTPS server at the official
// origin (the test build's origin is a loopback address with a certificate from the test CA).
#include "core/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "common/http_server.hpp"
#include "core/api.hpp"
#include "platform/crypto.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using tools::HttpRequest;
using tools::HttpResponse;
using tools::HttpStream;

using Handler = std::function<void(const HttpRequest&, HttpStream&)>;

// One server at the official origin's port for the whole suite; each test installs a handler.
class OfficialServer {
public:
    // Binds the port named in OFFICIAL_ORIGIN, waiting while it is taken, and starts serving. The
    // server keeps one fixed handler that forwards each request to the one installed last through
    // set(), so a test changes the behaviour without binding the port again.
    OfficialServer() {
        // Takes the text after the last colon, so an origin ending in ":8443" gives 8443. The
        // origin must name its port: without one, the rest begins with "//" and stoi throws.
        const auto parts = OFFICIAL_ORIGIN.substr(OFFICIAL_ORIGIN.rfind(':') + 1);
        tools::ServerOptions options;
        options.port = static_cast<std::uint16_t>(std::stoi(parts));
        options.tls = tools::testca_server_identity();
        options.io_timeout = std::chrono::milliseconds(10000);
        // The port is fixed by the build; another suite may hold it for a moment.
        for (int attempt = 0;; ++attempt) {
            try {
                server_ = std::make_unique<tools::HttpServer>(options, [this](const HttpRequest& r, HttpStream& s) {
                    Handler h;
                    {
                        // The handler is copied and the request counted under the lock, but the
                        // call is made after the lock is released. Some handlers sleep for
                        // seconds, and holding the lock that long would block set() and
                        // requests().
                        std::lock_guard lock(mutex_);
                        h = handler_;
                        ++requests_;
                    }
                    if (h) h(r, s);
                });
                break;
            } catch (const std::runtime_error&) {
                // After 300 pauses of 100 ms, about 30 s, the port counts as taken for good and
                // the error reaches the suite.
                if (attempt == 300) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        server_->start();
    }
    // Handler and count change under one lock, so requests() counts only what arrived since the
    // latest call. A request already being answered goes on with its own copy of the earlier
    // handler.
    void set(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        requests_ = 0;
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Guards handler_ and requests_, which the test thread and the server's threads both use.
    std::mutex mutex_;
    Handler handler_;
    int requests_ = 0;
    // Declared last and therefore destroyed first, while the mutex and the handler that its
    // callback uses still exist.
    std::unique_ptr<tools::HttpServer> server_;
};

std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The first term alone repeats every 256 bytes. The second shifts the pattern by one every 977
    // bytes, so that a lost or misplaced block changes the content: byte 977 is 244 instead of
    // 243.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdaterAgainstServer : public ::testing::Test {
protected:
    // One server is shared by all tests of the suite, because they all need the same fixed port.
    static void SetUpTestSuite() { server = new OfficialServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // The counter gives each test of this process its own folder name, and remove_all clears
        // what an earlier run may have left under that name.
        folder = fs::path(::testing::TempDir()) / ("kestrune-updater-" + std::to_string(counter++));
        fs::remove_all(folder);
        fs::create_directories(folder);
        body = pattern_bytes(300000);
        // Digest and size are computed from body, so serving body unchanged is the good case and
        // each failure case alters one thing about it.
        release = Release{"2.0.0", platform::hex(platform::sha256(body)), static_cast<std::int64_t>(body.size())};
    }
    void TearDown() override {
        set_clock(nullptr);
        fs::remove_all(folder);
    }

    fs::path installer() const { return folder / release.filename(); }
    fs::path partial() const { return folder / release.partial_filename(); }

    // Serves the download with the given status, headers and body, optionally in slow pieces.
    void serve(int status, tools::HeaderList headers, std::string payload, std::size_t piece = 0,
               std::chrono::milliseconds pause = {}) {
        // Everything is captured by value, because the handler runs after serve() has returned.
        // The release name is read through this, so the fixture has to be alive while a request is
        // served.
        server->set([=, this](const HttpRequest& request, HttpStream& stream) {
            if (request.path != "/download/" + release.filename()) {
                stream.respond(HttpResponse::text(404, "unknown"));
                return;
            }
            seen_accept_encoding = request.header("Accept-Encoding").value_or("");
            // A failed write means that the client has gone, as it does after a stop or a rejected
            // header, so the handler ends without sending the rest.
            if (!stream.respond_head(status, headers)) return;
            if (piece == 0) {
                stream.write_all(payload);
                return;
            }
            for (std::size_t at = 0; at < payload.size(); at += piece) {
                if (!stream.write_all(std::string_view(payload).substr(at, piece))) return;
                std::this_thread::sleep_for(pause);
            }
        });
    }
    tools::HeaderList length(std::int64_t n) const { return {{"Content-Length", std::to_string(n)}}; }

    std::optional<std::string> download(const DownloadProgress& progress = {}) {
        // The download accepts only the official origin, so the API object is built from the same
        // constant that gave the server its port.
        DesktopAPI api(OFFICIAL_ORIGIN);
        return download_release(api, release, folder.string(), stop, progress);
    }
    // Expects the download to fail with the given code and to leave no partial file. A download
    // that succeeds is reported as a failure of the test.
    void expect_code(const std::string& code) {
        try {
            download();
            ADD_FAILURE() << "download succeeded, expected " << code;
        } catch (const ClientError& e) {
            EXPECT_EQ(e.code(), code);
            // The status is 0 even where the server answered 404 or 500, so callers can tell these
            // failures apart by the code alone.
            EXPECT_EQ(e.status(), 0);
        }
        EXPECT_FALSE(fs::exists(partial()));
    }

    static inline OfficialServer* server = nullptr;
    static inline int counter = 0;
    fs::path folder;
    std::string body;
    Release release;
    CancelFlag stop;
    static inline std::string seen_accept_encoding;
};

TEST_F(UpdaterAgainstServer, VerifiedDownloadReportsThrottledProgress) {
    // 32 pieces 30 ms apart: about a second, so the 0.125 s throttle has something to do.
    serve(200, length(release.size), body, body.size() / 32 + 1, std::chrono::milliseconds(30));
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    // Read from the same replaceable clock as the rest of the client and kept in step with
    // reports, one entry for each call.
    std::vector<Duration> times;
    const auto path = download([&](std::int64_t received, std::int64_t total) {
        reports.emplace_back(received, total);
        times.push_back(clock().now());
    });
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), installer());
    EXPECT_EQ(read_file(installer()), body);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_EQ(seen_accept_encoding, "identity");

    ASSERT_GE(reports.size(), 3u);
    // Sending takes about 960 ms, 32 pieces at 30 ms, so one report per 125 ms gives about eight,
    // plus the first and the last. The limit of 16 leaves room for a slow machine and is still
    // half of one report per piece.
    EXPECT_LT(reports.size(), 16u);
    EXPECT_EQ(reports.back(), std::make_pair(release.size, release.size));
    // The last report is left out: it announces completion and may follow the one before it sooner
    // than the throttle allows.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(125)) << "report " << i;
        EXPECT_GT(reports[i].first, reports[i - 1].first);
    }
}

TEST_F(UpdaterAgainstServer, ReplacesAnEarlierInstallerAndAStalePartialFile) {
    std::ofstream(installer(), std::ios::binary) << "old installer";
    // The old partial content must not become part of the new file. If the download were appended
    // to it, the digest would no longer match.
    std::ofstream(partial(), std::ios::binary) << "stale partial";
    serve(200, length(release.size), body);
    ASSERT_TRUE(download());
    EXPECT_EQ(read_file(installer()), body);
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(UpdaterAgainstServer, PartialFilesOfOtherReleasesGoWhateverTheDownloadDoes) {
    // What downloads of older offers left when their process was killed, and what is not theirs.
    const char* stale[] = {"Kestrune-Setup-1.2.4-x64.part", "Kestrune-Setup-0.9.0-x64.part"};
    // None of these may be removed: a finished installer, a .part file with a foreign name, and
    // one whose version is not made of numbers.
    const char* kept[] = {"Kestrune-Setup-1.2.4-x64.exe", "notes.part", "Kestrune-Setup-beta-x64.part"};
    for (const int status : {200, 404}) {
        SCOPED_TRACE(status);
        // Written again in each round, because the round before has removed them. The second round
        // shows that the cleanup does not depend on a successful download.
        for (const char* name : stale) std::ofstream(folder / name) << "up to 128 MiB";
        for (const char* name : kept) std::ofstream(folder / name) << "kept";
        serve(status, length(release.size), body);
        if (status == 200) EXPECT_TRUE(download());
        else expect_code("update_download_failed");
        for (const char* name : stale) EXPECT_FALSE(fs::exists(folder / name)) << name;
        for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
}

TEST_F(UpdaterAgainstServer, FailuresKeepAnEarlierInstallerAndLeaveNoPartialFile) {
    struct Case {
        const char* name;
        int status;
        tools::HeaderList headers;
        std::string payload;
        const char* code;
    };
    const std::string n = std::to_string(release.size);
    std::string wrong = body;
    // Flips a single bit, so the length still agrees and only the digest can reveal the change.
    wrong[1000] ^= 1;
    // Chunked framing wins over Content-Length, so the body can run past the announced size.
    std::string chunked;
    for (const std::string& piece : {body, std::string(5000, 'x')}) {
        char size_line[32];
        // Chunk sizes are written in hexadecimal: 300000 becomes 493e0 and 5000 becomes 1388.
        // Together the body has 305000 bytes, 5000 more than the release allows.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        chunked += size_line + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    // Answers that contradict the release give update_invalid, while refused or broken transfers
    // give update_download_failed. A 206 is invalid even with the whole body, and the redirect is
    // not followed. In "length differs" header and body agree with each other at 299999 bytes but
    // not with the release.
    for (const Case& c : std::vector<Case>{
             {"partial content", 206, length(release.size), body, "update_invalid"},
             {"redirect", 302, {{"Location", "/elsewhere"}, {"Content-Length", "0"}}, "", "update_download_failed"},
             {"not found", 404, {{"Content-Length", "9"}}, "not found", "update_download_failed"},
             {"server error", 500, {{"Content-Length", "0"}}, "", "update_download_failed"},
             {"length differs", 200, length(release.size - 1), body.substr(1), "update_invalid"},
             {"length with leading zero", 200, {{"Content-Length", "0" + n}}, body, "update_invalid"},
             {"no length", 200, {}, body, "update_invalid"},
             {"digest differs", 200, length(release.size), wrong, "update_invalid"},
             {"body longer than size",
              200,
              {{"Content-Length", n}, {"Transfer-Encoding", "chunked"}},
              chunked,
              "update_invalid"},
             {"body cut short", 200, length(release.size), body.substr(0, 100000), "update_download_failed"},
         }) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so every failure has to prove by itself that the earlier
        // installer survives with its content unchanged.
        std::ofstream(installer(), std::ios::binary | std::ios::trunc) << "verified earlier";
        serve(c.status, c.headers, c.payload);
        expect_code(c.code);
        EXPECT_EQ(read_file(installer()), "verified earlier");
    }
}

TEST_F(UpdaterAgainstServer, SignedLengthIsInvalidOrRefusedByTheTransfer) {
    // curl may refuse a signed Content-Length itself; either way nothing is kept.
    serve(200, {{"Content-Length", "+" + std::to_string(release.size)}}, body);
    try {
        download();
        ADD_FAILURE() << "a signed length was accepted";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "update_invalid");
    }
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpdaterAgainstServer, StopDuringTheDownloadKeepsNothing) {
    // 15 pieces of 20000 bytes at 20 ms each take about 300 ms, which leaves most of the body
    // unsent when the first report sets the flag.
    serve(200, length(release.size), body, 20000, std::chrono::milliseconds(20));
    int reports = 0;
    const auto path = download([&](std::int64_t, std::int64_t) {
        if (++reports == 1) stop.set();
    });
    // A stop is not an error: the download returns an empty optional and does not throw.
    EXPECT_FALSE(path);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpdaterAgainstServer, StalledServerTimesOut) {
    // 20 s per wait for data, on a clock running 20 times fast.
    set_clock(std::make_shared<ScaledClock>(20.0));
    // The full length is announced, but only 1000 bytes come before a pause of 3 s. On this clock
    // that is 60 s, so the 20 s limit ends the transfer after about one real second, while the
    // connection is still open.
    serve(200, length(release.size), body.substr(0, 1000), 1000, std::chrono::milliseconds(3000));
    expect_code("update_download_failed");
}

TEST_F(UpdaterAgainstServer, DiskFailureIsADownloadFailure) {
    fs::create_directories(partial());  // the partial file cannot be created
    serve(200, length(release.size), body);
    // expect_code does not fit here, because it requires the partial path to be gone and the
    // directory made above may still stand there.
    try {
        download();
        ADD_FAILURE() << "download succeeded";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "update_download_failed");
    }
    fs::remove_all(partial());
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpdaterAgainstServer, ReleaseCheck) {
    struct Case {
        Json manifest;
        std::string installed;
        std::optional<std::string> offered;
    };
    const std::string digest(64, 'b');
    // Versions are compared number by number: 10 is above 2, so 1.10.0 is offered to 1.2.3,
    // although it would sort before it as text. An equal or older version gives no offer.
    for (const Case& c : {
             Case{{{"version", "1.10.0"}, {"sha256", digest}, {"size", 10}}, "1.2.3", "1.10.0"},
             Case{{{"version", "1.2.3"}, {"sha256", digest}, {"size", 10}}, "1.2.3", std::nullopt},
             Case{{{"version", "1.2.2"}, {"sha256", digest}, {"size", 10}}, "1.2.3", std::nullopt},
         }) {
        // The handler refers to c, so it must not be called after this round; the next set()
        // replaces it.
        server->set([&](const HttpRequest& request, HttpStream& stream) {
            EXPECT_EQ(request.path, "/api/desktop/update");
            EXPECT_FALSE(request.header("Authorization"));
            stream.respond(HttpResponse::json(200, c.manifest.dump()));
        });
        DesktopAPI api(OFFICIAL_ORIGIN);
        const auto release = check_release(api, c.installed);
        EXPECT_EQ(release ? std::optional<std::string>(release->version) : std::nullopt, c.offered);
        if (release) {
            EXPECT_EQ(*release, (Release{"1.10.0", digest, 10}));
        }
    }

    server->set([](const HttpRequest&, HttpStream& stream) {
        stream.respond(HttpResponse::json(200, R"({"version": "01.2.3", "sha256": "x", "size": 1})"));
    });
    DesktopAPI api(OFFICIAL_ORIGIN);
    try {
        check_release(api, "1.0.0");
        ADD_FAILURE();
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "update_invalid");
    }

    // The request's own failures pass through unchanged.
    server->set([](const HttpRequest&, HttpStream& stream) {
        // Here the code comes from the body and the status from the answer, unlike the download
        // failures, whose status is 0.
        stream.respond(HttpResponse::json(503, R"({"error": "rate_limited"})"));
    });
    try {
        check_release(api, "1.0.0");
        ADD_FAILURE();
    } catch (const ClientError& e) {
        EXPECT_EQ(e.code(), "rate_limited");
        EXPECT_EQ(e.status(), 503);
    }
}

TEST_F(UpdaterAgainstServer, OtherOriginsAndVersionsAreUnsupportedWithoutARequest) {
    // Installing a handler also resets the request count, so the zero expected at the end covers
    // exactly the calls below.
    server->set([](const HttpRequest&, HttpStream& stream) { stream.respond(HttpResponse::text(500, "no")); });
    auto expect_unsupported = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.code(), "update_unsupported");
        }
    };
    DesktopAPI official(OFFICIAL_ORIGIN);
    DesktopAPI local("http://127.0.0.1:18080");
    // The same host written another way is another identity.
    DesktopAPI trailing(OFFICIAL_ORIGIN + "/");
    // substr(5) cuts off the five letters of "https" and keeps the rest, so only the case of the
    // scheme differs.
    DesktopAPI upper("HTTPS" + OFFICIAL_ORIGIN.substr(5));
    // A trailing slash is removed by DesktopAPI itself, so this object counts as official. The
    // upper-case scheme is not normalised and is refused below.
    EXPECT_EQ(trailing.origin, OFFICIAL_ORIGIN);
    expect_unsupported([&] { check_release(local, "1.0.0"); });
    expect_unsupported([&] { check_release(upper, "1.0.0"); });
    // The installed version is checked too: a leading zero or a name without numbers is refused
    // before anything is sent.
    expect_unsupported([&] { check_release(official, "1.02.3"); });
    expect_unsupported([&] { check_release(official, "开发版"); });
    expect_unsupported([&] { download_release(local, release, folder.string(), stop); });
    EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace kestrune
