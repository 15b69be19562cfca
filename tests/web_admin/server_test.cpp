// The web administration's server start and its static album folder, on
// servers bound to port 0 and reached through 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "web_admin/router.hpp"
#include "web_admin/server.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::raw_http;

// serve_web_admin on its own thread, stopped and joined at the end.
class RunningServer {
 public:
  explicit RunningServer(std::string host = "127.0.0.1") {
    ServeOptions options{std::move(host), handle_};
    thread_ = std::thread([options] {
      serve_web_admin(make_shared_flag(false), std::make_shared<WatchedProcessList>(), 0, options);
    });
    listening_ = handle_->wait_until_listening(10s);
  }
  ~RunningServer() {
    handle_->stop();
    thread_.join();
  }
  bool listening() const { return listening_; }
  int port() const { return handle_->port(); }

 private:
  std::shared_ptr<ServerHandle> handle_ = std::make_shared<ServerHandle>();
  std::thread thread_;
  bool listening_ = false;
};

class WebAdminServer : public ::testing::Test {
 protected:
  fs::path albums() const { return data_dir() / "albums"; }

  test::TempDir root{"lv-webadmin"};
  test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
  bool made_tmp = fs::create_directories(root / "tmp");
};

TEST_F(WebAdminServer, SecondServerOnTheSamePortWarnsAndReturnsWhileTheFirstServes) {
  test::write_file(albums() / "A1" / "manifest.json", R"({"album_id":"A1"})");
  RunningServer first;
  ASSERT_TRUE(first.listening());
  const int port = first.port();

  log::Capture capture;
  auto handle = std::make_shared<ServerHandle>();
  std::thread second([&] {
    serve_web_admin(make_shared_flag(false), std::make_shared<WatchedProcessList>(), static_cast<uint16_t>(port),
                    ServeOptions{"127.0.0.1", handle});
  });
  // Shared ports (SO_REUSEPORT) would let the second one listen as well.
  if (handle->wait_until_listening(10s)) {
    ADD_FAILURE() << "the second server listens on the same port";
    handle->stop();
  }
  second.join();
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.target == "lumivista::gui::web_admin") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("웹 관리 서버: http://127.0.0.1:{}", port),
                       fmt::format("웹 서버 포트 바인드 실패 ({}): Address already in use — config.toml [admin] port 확인",
                                   port)}));
  auto answer = raw_http(port, "GET", "/albums/A1/manifest.json");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"album_id":"A1"})");
}

TEST_F(WebAdminServer, ListensOnEveryIpv4InterfaceByDefault) {
  log::Capture capture;
  RunningServer server("0.0.0.0");
  ASSERT_TRUE(server.listening());
  EXPECT_TRUE(capture.contains("웹 관리 서버: http://0.0.0.0:0"));
  std::ifstream tcp("/proc/net/tcp");
  std::string line, wanted = fmt::format("00000000:{:04X} 00000000:0000 0A", server.port());
  bool found = false;
  while (std::getline(tcp, line)) found = found || line.find(wanted) != std::string::npos;
  EXPECT_TRUE(found) << "no listener on 0.0.0.0:" << server.port();
  EXPECT_EQ(raw_http(server.port(), "GET", "/albums/none").status, 404);
}

TEST_F(WebAdminServer, UnreadablePrintersJsonIsLeftAloneAndTheFallbackStoreUsed) {
  fs::create_directories(data_dir());
  test::write_file(data_dir() / "printers.json", "{ not json");
  log::Capture capture;
  {
    RunningServer server;
    ASSERT_TRUE(server.listening());
  }
  auto warnings = capture.messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("printers.json 로드 실패, 빈 스토어로 시작: ")) << warnings[0];
  EXPECT_EQ(test::read_file(data_dir() / "printers.json"), "{ not json");
  // The fallback lives in this user's private folder under TMPDIR.
  fs::path fallback = fallback_printers_path();
  EXPECT_EQ(fallback.filename(), "lv_empty_printers.json");
  EXPECT_TRUE(fallback.string().starts_with((root / "tmp").string())) << fallback;
  struct stat st{};
  ASSERT_EQ(::stat(fallback.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(WebAdminServer, AlbumFolderIsServedReadOnlyAndNothingOutsideIt) {
  const std::string manifest = R"({"album_id":"A1","items":[]})";
  test::write_file(albums() / "A1" / "manifest.json", manifest);
  test::write_file(albums() / "A1" / "photo.JPG", "jpeg bytes");
  test::write_file(albums() / "A1" / "clip.bin", "raw");
  test::write_file(albums() / "A1" / "site" / "index.html", "<p>index</p>");
  fs::create_directories(albums() / "A1" / "sub");
  test::write_file(data_dir() / "secret.txt", "outside");
  fs::create_symlink(data_dir() / "secret.txt", albums() / "A1" / "link.txt");
  RunningServer server;
  ASSERT_TRUE(server.listening());

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // checked when not null
    std::string body;
    const char* headers = "";
  };
  const Case cases[] = {
      {"GET", "/albums/A1/manifest.json", 200, "application/json", manifest},
      {"GET", "/albums/A1/%6Danifest.json?v=2", 200, "application/json", manifest},
      {"GET", "/albums/A1/photo.JPG", 200, "image/jpeg", "jpeg bytes"},
      {"GET", "/albums/A1/clip.bin", 200, "application/octet-stream", "raw"},
      {"HEAD", "/albums/A1/manifest.json", 200, "application/json", ""},
      {"GET", "/albums/A1/manifest.json", 206, nullptr, manifest.substr(0, 4), "Range: bytes=0-3\r\n"},
      {"GET", "/albums/A1/manifest.json", 304, nullptr, "", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"},
      {"GET", "/albums/A1/site/", 200, "text/html", "<p>index</p>"},
      {"GET", "/albums/A1", 307, nullptr, ""},
      {"GET", "/albums/A1/sub/", 404, nullptr, ""},
      {"GET", "/albums/A1/missing.png", 404, nullptr, ""},
      {"GET", "/albums/../secret.txt", 404, nullptr, ""},
      {"GET", "/albums/%2e%2e/secret.txt", 404, nullptr, ""},
      {"GET", "/albums/A1/..%2F..%2Fsecret.txt", 404, nullptr, ""},
      {"GET", "/albums/A1/link.txt", 404, nullptr, ""},
      {"GET", "/albums/A1/%zz", 404, nullptr, ""},
      {"GET", "/albumsX/A1/manifest.json", 404, nullptr, ""},
      {"GET", "/api/settings", 404, nullptr, ""},
      {"POST", "/albums/A1/manifest.json", 405, nullptr, ""},
      {"DELETE", "/albums/A1/manifest.json", 405, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = raw_http(server.port(), c.method, c.target, c.headers);
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.content_type) {
      EXPECT_EQ(r.header("content-type"), c.content_type);
    }
  }

  auto head = raw_http(server.port(), "HEAD", "/albums/A1/manifest.json");
  EXPECT_EQ(head.header("content-length"), std::to_string(manifest.size()));
  EXPECT_FALSE(head.header("last-modified").empty());
  EXPECT_EQ(raw_http(server.port(), "GET", "/albums/A1?x=1").header("location"), "/albums/A1/?x=1");
  EXPECT_EQ(raw_http(server.port(), "POST", "/albums/A1/manifest.json").header("allow"), "GET, HEAD");
}

}  // namespace
}  // namespace lumivista::web_admin
