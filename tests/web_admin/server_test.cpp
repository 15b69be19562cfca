// The web administration's server start and its static album folder, on
// servers bound to port 0 and reached through 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "web_admin/router.hpp"
#include "web_admin/server.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/descriptors_taken.hpp"
#include "web_admin/running_server.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using lumivista::test::raw_http;

using web_admin::test::RawConnection;
using web_admin::test::RunningServer;
using lumivista::test::AllDescriptorsTaken;

// Runs the web administration on real sockets over a data folder that belongs to one test. The
// fixture points ProgramData and TMPDIR into a temporary folder, the test writes its files there
// and starts a server, and raw requests then check status, headers and body as they come over the
// wire. Captured log lines cover what a client cannot see, such as a failed bind. The server
// shares the test's process, and so its descriptors and environment, except in the last test,
// which starts a separate program to give it a descriptor limit of its own.
class WebAdminServer : public ::testing::Test {
 protected:
  fs::path albums() const { return data_dir() / "albums"; }

  // Must stay the first member: the two overrides below build their paths from it, and as members
  // are destroyed in reverse order it also outlives them.
  lumivista::test::TempDir root{"lv-webadmin"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  lumivista::test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
  // A member so that the folder is made during construction, before a test body runs; the value
  // itself is not read. TMPDIR would otherwise name a folder that does not exist.
  bool made_tmp = fs::create_directories(root / "tmp");
};

TEST_F(WebAdminServer, SecondServerOnTheSamePortWarnsAndReturnsWhileTheFirstServes) {
  lumivista::test::write_file(albums() / "A1" / "manifest.json", R"({"album_id":"A1"})");
  RunningServer first;
  ASSERT_TRUE(first.listening());
  const int port = first.port();

  // Begun once the first server listens, so that its start lines stay out of the exact comparison
  // below.
  log::Capture capture;
  auto handle = std::make_shared<ServerHandle>();
  // On a thread because serve_web_admin returns only when serving ends or fails, and a second
  // server that did listen has to be stopped from here through the handle.
  std::thread second([&] {
    ServeOptions options;
    options.host = "127.0.0.1";
    options.handle = handle;
    serve_web_admin(make_shared_flag(false), std::make_shared<WatchedProcessList>(), static_cast<uint16_t>(port),
                    options);
  });
  // Shared ports (SO_REUSEPORT) would let the second one listen as well.
  if (handle->wait_until_listening(10s)) {
    ADD_FAILURE() << "the second server listens on the same port";
    // Without the stop the join below would wait forever on a server that is listening.
    handle->stop();
  }
  // Joined before the records are read, so that the last line the second server logs is among
  // them.
  second.join();
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.target == "lumivista::gui::web_admin") lines.push_back(r.message);
  }
  // The address line comes first although the bind fails: it is logged before the port is tried.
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
  // The address logged is the one asked for, so port 0 appears here and not the port the system
  // picked, which server.port() returns.
  EXPECT_TRUE(capture.contains("웹 관리 서버: http://0.0.0.0:0"));
  std::ifstream tcp("/proc/net/tcp");
  // The kernel lists addresses and ports in hex, and state 0A is a listening socket. Port 18099
  // would be looked for as "00000000:46B3 00000000:0000 0A".
  std::string line, wanted = fmt::format("00000000:{:04X} 00000000:0000 0A", server.port());
  bool found = false;
  while (std::getline(tcp, line)) found = found || line.find(wanted) != std::string::npos;
  EXPECT_TRUE(found) << "no listener on 0.0.0.0:" << server.port();
  // A 404 is enough here: it shows that the listener on all interfaces also answers on loopback.
  EXPECT_EQ(raw_http(server.port(), "GET", "/albums/none").status, 404);
}

TEST_F(WebAdminServer, UnreadablePrintersJsonIsLeftAloneAndTheFallbackStoreUsed) {
  fs::create_directories(data_dir());
  lumivista::test::write_file(data_dir() / "printers.json", "{ not json");
  // In place before the server starts, as the warning is logged during the start.
  log::Capture capture;
  {
    // The inner scope stops the server and joins its thread before the log and the file are looked
    // at, so nothing can still be writing to either.
    RunningServer server;
    ASSERT_TRUE(server.listening());
  }
  auto warnings = capture.messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("printers.json 로드 실패, 빈 스토어로 시작: ")) << warnings[0];
  // The damaged file must keep its exact bytes: starting with an empty store must not save that
  // store over it.
  EXPECT_EQ(lumivista::test::read_file(data_dir() / "printers.json"), "{ not json");
  // The fallback lives in this user's private folder under TMPDIR.
  fs::path fallback = fallback_printers_path();
  EXPECT_EQ(fallback.filename(), "lv_empty_printers.json");
  EXPECT_TRUE(fallback.string().starts_with((root / "tmp").string())) << fallback;
  struct stat st{};
  ASSERT_EQ(::stat(fallback.parent_path().c_str(), &st), 0);
  // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(WebAdminServer, AlbumFolderIsServedReadOnlyAndNothingOutsideIt) {
  const std::string manifest = R"({"album_id":"A1","items":[]})";
  lumivista::test::write_file(albums() / "A1" / "manifest.json", manifest);
  lumivista::test::write_file(albums() / "A1" / "photo.JPG", "jpeg bytes");
  lumivista::test::write_file(albums() / "A1" / "clip.bin", "raw");
  lumivista::test::write_file(albums() / "A1" / "site" / "index.html", "<p>index</p>");
  fs::create_directories(albums() / "A1" / "sub");
  // Placed one level above the album folder, where the ".." targets below would arrive if they
  // were followed. The file exists, so their 404 means refused and not merely absent.
  lumivista::test::write_file(data_dir() / "secret.txt", "outside");
  // The link itself lies inside the served folder, so checking the request path alone would let it
  // through; the file it leads to has to count.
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
  // Escapes are decoded before the lookup: %6D is "m", and ..%2F..%2F climbs from A1 to the data
  // folder just as plain dots would. The file extension is matched without regard to case, and an
  // unknown one gives application/octet-stream. A folder needs its final slash (307 without it)
  // and an index.html (404 without it). For an absolute target the scheme and host are set aside
  // and the rest is served as usual. The year 2100 is later than the file's time, hence 304.
  // Albums need no token, while /api/settings answers 401.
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
      {"GET", "/albums/A1/photo.JPG/", 404, nullptr, ""},
      {"GET", "http://kiosk.local:18099/albums/A1/manifest.json", 200, "application/json", manifest},
      {"GET", "HTTP://kiosk.local/albums/A1/photo.JPG?x", 200, "image/jpeg", "jpeg bytes"},
      {"GET", "/albumsX/A1/manifest.json", 404, nullptr, ""},
      {"GET", "/api/settings", 401, nullptr, ""},
      {"POST", "/albums/A1/manifest.json", 405, nullptr, ""},
      {"DELETE", "/albums/A1/manifest.json", 405, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = raw_http(server.port(), c.method, c.target, c.headers);
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A null type leaves the header unchecked, as for redirects and errors.
    if (c.content_type) {
      EXPECT_EQ(r.header("content-type"), c.content_type);
    }
  }

  auto head = raw_http(server.port(), "HEAD", "/albums/A1/manifest.json");
  // HEAD must announce the length that GET would send, here 28 bytes, although its own body is
  // empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(manifest.size()));
  EXPECT_FALSE(head.header("last-modified").empty());
  // The redirect adds the slash to the path and keeps the query behind it.
  EXPECT_EQ(raw_http(server.port(), "GET", "/albums/A1?x=1").header("location"), "/albums/A1/?x=1");
  EXPECT_EQ(raw_http(server.port(), "POST", "/albums/A1/manifest.json").header("allow"), "GET, HEAD");
}

TEST_F(WebAdminServer, AnswersOverTheWireAsTheRouterDecides) {
  lumivista::test::write_file(data_dir() / "printers.json", R"({"printers":[]})");
  lumivista::test::write_file(data_dir() / "help_images" / "guide.png", "png bytes");
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const int port = server.port();
  const std::string json = "Content-Type: application/json\r\n";

  log::Capture capture;
  auto refused = raw_http(port, "GET", "/api/settings?x=1");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "");
  // The path is logged without its query, although the request carried ?x=1.
  EXPECT_TRUE(capture.contains("인증 실패: /api/settings"));

  auto wrong_method = raw_http(port, "GET", "/api/auth");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "POST");

  auto page = raw_http(port, "GET", "/");
  auto head = raw_http(port, "HEAD", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>LumiVista Login</title>"), std::string::npos);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(page.header("pragma"), "no-cache");
  EXPECT_EQ(page.header("expires"), "0");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Compared with the GET reply above, since the page's length is not fixed in this test.
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
  // The operator pages: open (their scripts send the token) and never cached.
  for (auto [path, title] : {std::pair{"/admin", "LumiVista Admin"}, std::pair{"/admin/printers", "LumiVista Printers"},
                             std::pair{"/admin/kiosk", "키오스크 스타일 설정 — LumiVista"},
                             std::pair{"/admin/help-images", "LumiVista 설명 이미지"}}) {
    auto other = raw_http(port, "GET", path);
    EXPECT_EQ(other.status, 200) << path;
    EXPECT_NE(other.body.find(fmt::format("<title>{}</title>", title)), std::string::npos) << path;
    EXPECT_EQ(other.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(other.header("cache-control"), "no-cache, no-store, must-revalidate") << path;
    EXPECT_EQ(other.header("pragma"), "no-cache") << path;
    EXPECT_EQ(other.header("expires"), "0") << path;
  }

  // Targets sent as they are: nothing outside the folders is read.
  EXPECT_EQ(raw_http(port, "GET", "/albums/../printers.json").status, 404);
  EXPECT_EQ(raw_http(port, "GET", "/help-images/../printers.json").status, 404);
  // Dots are not resolved before routing: had this become /api/settings, the answer without a
  // token would be 401, as above, and not 404.
  EXPECT_EQ(raw_http(port, "GET", "/api/kiosk/../settings").status, 404);

  auto folder = raw_http(port, "GET", "/help-images");
  EXPECT_EQ(folder.status, 307);
  EXPECT_EQ(folder.header("location"), "/help-images/");
  // The redirect leads to a folder without an index.html, and its files are not listed.
  EXPECT_EQ(raw_http(port, "GET", "/help-images/").status, 404);
  auto range = raw_http(port, "GET", "/help-images/guide.png", "Range: bytes=4-\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "bytes");
  // "png bytes" is 9 bytes long, so an open range from 4 covers offsets 4 to 8, which is the word
  // "bytes".
  EXPECT_EQ(range.header("content-range"), "bytes 4-8/9");
  // Sends back the time the server itself gave: an equal time counts as not modified, not just a
  // later one.
  auto later = raw_http(port, "GET", "/help-images/guide.png",
                        "If-Modified-Since: " + range.header("last-modified") + "\r\n");
  EXPECT_EQ(later.status, 304);
  // Offset 9 is one past the last byte, the first start that cannot be satisfied; the reply then
  // gives the size alone.
  auto past = raw_http(port, "GET", "/help-images/guide.png", "Range: bytes=9-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("content-range"), "bytes */9");

  // The JSON body readers' refusals, in plain text.
  auto not_json = raw_http(port, "POST", "/api/auth", "Content-Type: text/plain\r\n");
  // This request has no body either, so the content type is judged before the JSON is.
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(not_json.header("content-type"), "text/plain; charset=utf-8");
  RawConnection big(port);
  // One byte over 2 MiB (2097152 + 1). Just the header is sent, so the refusal has to come from
  // the declared length without waiting for the body.
  big.send("POST /api/auth HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 2097153\r\n\r\n");
  auto too_large = big.read_reply();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, "Failed to buffer the request body: length limit exceeded");
  RawConnection bad(port);
  // The body is exactly 9 bytes and the closing brace, found where a value should be, is the
  // ninth, which gives the column in the message.
  bad.send("POST /api/auth HTTP/1.1\r\nHost: x\r\n" + json + "Content-Length: 9\r\n\r\n{\"pin\": }");
  auto malformed = bad.read_reply();
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(malformed->body, "Failed to parse the request body as JSON: expected value at line 1 column 9");

  auto elsewhere = raw_http(port, "POST", "/api/auth", json + "Origin: http://192.168.0.66:8080\r\n");
  // The body is empty here too, so 403 in place of 400 shows that the origin is checked before the
  // body is read.
  EXPECT_EQ(elsewhere.status, 403);
  auto same = raw_http(port, "POST", "/api/auth", json + "Origin: http://127.0.0.1\r\n");
  EXPECT_EQ(same.status, 400) << "the raw client's Host is 127.0.0.1; an empty body is no JSON";
  // An absolute target's authority stands in for the Host field.
  auto absolute = raw_http(port, "POST", "http://kiosk.local:18099/api/auth", json + "Origin: http://kiosk.local:18099\r\n");
  // Here 400 means that the origin check was passed: the request got as far as its empty body.
  EXPECT_EQ(absolute.status, 400);
  auto absolute_elsewhere = raw_http(port, "POST", "http://kiosk.local:18099/api/auth", json + "Origin: http://127.0.0.1\r\n");
  // This origin matches the Host field but not the host in the target, so the target has to win
  // for the request to be refused.
  EXPECT_EQ(absolute_elsewhere.status, 403);
}

// Logs in over a fresh connection and returns the reply's body whatever its status, or an empty
// string if no reply came. Doubled braces are literal ones for fmt, so the PIN 2468 is sent as
// {"pin":"2468"}. Callers that parse the result need a reply, because parsing an empty string
// throws.
std::string login(int port, std::string_view pin) {
  RawConnection c(port);
  std::string body = fmt::format(R"({{"pin":"{}"}})", pin);
  c.send(fmt::format("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body));
  auto r = c.read_reply();
  return r ? r->body : "";
}

TEST_F(WebAdminServer, LoginLocksOutAndItsTokenOpensOnlyThisServer) {
  // Set before the servers start and read by both, as they share one data folder. What differs
  // between them below is therefore held by each server itself.
  ASSERT_TRUE(set_operator_pin("2468"));
  RunningServer server, other;
  ASSERT_TRUE(server.listening() && other.listening());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(server.port(), "1111"), R"({"error":"잘못된 PIN","ok":false})");
  // The sixth attempt has the right PIN and is still turned away, so after five failures a correct
  // PIN no longer opens the server.
  EXPECT_EQ(login(server.port(), "2468"), R"({"error":"잠시 후 다시 시도하세요","ok":false})");

  // The same PIN works at once on the other server: the failures counted on the first do not carry
  // over.
  auto reply = nlohmann::json::parse(login(other.port(), "2468"));
  ASSERT_EQ(reply["ok"], true);
  const std::string token = reply["token"];
  const std::string header = "X-Auth-Token: " + token + "\r\n";
  EXPECT_EQ(raw_http(other.port(), "GET", "/api/settings", header).status, 200) << "past the token check";
  // Both servers would accept this PIN, yet a token is known just to the server that issued it.
  EXPECT_EQ(raw_http(server.port(), "GET", "/api/settings", header).status, 401);
}

TEST_F(WebAdminServer, ReadsThatFindNoDescriptorAnswer503NeitherTheDefaultsNorAFault) {
  ASSERT_TRUE(set_operator_pin("2468"));
  // Values that differ from the defaults, so that an answer built from default settings could not
  // pass for the stored ones.
  ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) {
    s.display_name = "매장 키오스크 7";
    s.help_image_filename = "guide.png";
  }));
  lumivista::test::write_file(data_dir() / "help_images" / "guide.png", "PNG");
  lumivista::test::write_file(albums() / "A1" / "photo.jpg", "JPEG bytes");
  RunningServer server;
  ASSERT_TRUE(server.listening());
  // Fetched while descriptors are still free, since a login has to open the settings file. A reply
  // without a token gives an empty string, which the next check catches.
  const std::string token = nlohmann::json::parse(login(server.port(), "2468")).value("token", "");
  ASSERT_FALSE(token.empty());

  struct Read {
    const char* target;
    std::string readable;  // in the answer while the file can be read
    // RawConnection can be neither copied nor moved, so each one is built in place inside the
    // array's initialiser, and the rows are passed on by reference.
    RawConnection connection;
    const char* body = nullptr;  // a POST's
  };
  Read reads[] = {{"/api/settings", "매장 키오스크 7", RawConnection(server.port())},
                  {"/api/help-image", "guide.png", RawConnection(server.port())},
                  {"/albums/A1/photo.jpg", "JPEG bytes", RawConnection(server.port())},
                  {"/help-images/guide.png", "PNG", RawConnection(server.port())},
                  {"/api/albums", R"("location")", RawConnection(server.port())},
                  // The login reads the PIN from the settings: neither "not set" nor a wrong one.
                  {"/api/auth", R"("ok":true)", RawConnection(server.port()), R"({"pin":"2468"})"}};
  // Each on a connection of its own, open before the descriptors run out.
  auto ask = [&](Read& r) {
    // A row with a body is the login, which sends no token; the others carry it even where the
    // path is open.
    if (r.body) {
      r.connection.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    r.target, std::string_view(r.body).size(), r.body));
    } else {
      r.connection.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n\r\n", r.target, token));
    }
    // A missing reply becomes a default RawResponse, so the caller's checks report the target
    // instead of reading an empty optional.
    return r.connection.read_reply().value_or(lumivista::test::RawResponse{});
  };
  // The first round shows that each target is readable, so a 503 later can be put down to the
  // descriptors. It also leaves the connections open for the rounds that follow.
  for (auto& r : reads) {
    auto answer = ask(r);
    EXPECT_EQ(answer.status, 200) << r.target;
    EXPECT_NE(answer.body.find(r.readable), std::string::npos) << r.target << ": " << answer.body;
  }
  {
    // Takes effect on the server as well, because it runs on a thread of this process. The scope
    // gives the descriptors back before the last round.
    AllDescriptorsTaken taken;
    // EMFILE is the limit of this process; another error would mean that the shortage was not the
    // one meant here.
    ASSERT_EQ(taken.error(), EMFILE);
    for (auto& r : reads) {
      auto answer = ask(r);
      EXPECT_EQ(answer.status, 503) << r.target << ": " << answer.body;
    }
  }
  // The same connections and token again: a failed read must neither close the connection nor
  // leave anything behind that spoils the next answer.
  for (auto& r : reads) {
    auto answer = ask(r);
    EXPECT_EQ(answer.status, 200) << r.target;
    EXPECT_NE(answer.body.find(r.readable), std::string::npos) << r.target << ": " << answer.body;
  }
}

// The web administration as a program of its own under a descriptor limit
// too low for it: it says so at start, once, with the least it needs, and
// a listening socket it cannot make is put down to the limit, not the port.
TEST_F(WebAdminServer, ADescriptorLimitTooLowIsSaidAtStartAndASocketItCannotMakeNamesTheLimit) {
  // The standard streams and each event loop's two descriptors fill the
  // lower limit; the higher leaves room for the listener.
  const size_t loops = std::max(1u, std::thread::hardware_concurrency());
  // With 8 event loops this is 2 * (1 + 16 + 3 + 64) = 168. It has to follow the server's own sum,
  // since the number is part of the message looked for below.
  const size_t least = 2 * (1 + 2 * loops + 3 + 64);
  struct Case {
    size_t limit;
    bool listens;
  };
  // With 8 loops the limits are 19 and 31, both far below 168, so the warning is due in both runs
  // and just the listener's fate differs.
  for (const Case c : {Case{3 + 2 * loops, false}, Case{3 + 2 * loops + 12, true}}) {
    SCOPED_TRACE(fmt::format("a limit of {}", c.limit));
    // Soft and hard limit are set alike, so the program cannot simply raise its soft limit again.
    // Each run logs to a file named after its limit, which keeps the first run's output out of the
    // second's.
    lumivista::test::ChildProcess host(
        {"/usr/bin/prlimit", fmt::format("--nofile={}:{}", c.limit, c.limit),
         std::string(LUMIVISTA_BIN_DIR) + "/lumivista-webadmin-host.exe"},
        {}, root.path(), root / fmt::format("host-{}.log", c.limit));
    ASSERT_TRUE(host.wait(20s));
    const std::string out = host.output();
    const std::string said = fmt::format("파일 디스크립터 한도 {}개: 웹 서버에는 최소 {}개 필요", c.limit, least);
    const size_t at = out.find(said);
    EXPECT_NE(at, std::string::npos) << out;
    // Searching from one past the first match finds a repeat. If there was no match, npos + 1
    // wraps to 0 and the whole text is searched again, so this check passes and the one above
    // reports the failure.
    EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said once: " << out;
    // This is the hint given when a port is taken, as in the test of the second server; here it
    // would send the operator to the wrong setting.
    EXPECT_EQ(out.find("[admin] port"), std::string::npos) << out;
    if (c.listens) {
      EXPECT_NE(out.find("listening "), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(fmt::format("웹 서버 소켓을 만들 수 없음: Too many open files — 파일 디스크립터 한도 {}개 확인",
                                     c.limit)),
                std::string::npos)
          << out;
    }
  }
}

}  // namespace
}  // namespace lumivista::web_admin
