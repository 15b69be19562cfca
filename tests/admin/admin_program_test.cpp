// lumivista-admin.exe itself, copied into a folder of stub siblings, on a
// temporary data folder and working folder, against a fake central server
// and a fake push-print server: device setup with approval, the heartbeat
// and its remote commands, the watchdog, the web view following the display
// mode saved in the web administration, the settings page opened once, and
// the single-instance prompt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/program_copies.hpp"
#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "fakes/cups_queue.hpp"
#include "fakes/fake_central_server.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "platform/port_holder.hpp"
#include "platform/process.hpp"
#include "support/album_manifests.hpp"
#include "support/child_process.hpp"
#include "support/memory_guard.hpp"
#include "support/own_pids.hpp"
#include "support/port_listener.hpp"
#include "support/process_stats.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizer.hpp"
#include "support/settings_leftovers.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePushPrintServer;
using test::Reply;
using web_admin::test::StubBin;

const std::string kPrinterExe = "lumivista-printer.exe";
const std::string kFetcherExe = "lumivista-fetcher.exe";
const std::string kWebViewExe = "lumivista-webview.exe";
const std::string kJson = "Content-Type: application/json\r\n";

// The service starts a sibling only when no process of that image name runs
// under its user, and any test on this machine may run a printer service:
// tests that look at the siblings run the service under a user of its own.
// Only root can start one so; the others run it as ourselves.
uid_t own_test_user() { return static_cast<uid_t>(61000 + ::getpid() % 4000); }

class AdminProgram : public ::testing::Test {
 protected:
  AdminProgram() {
    bin.add(kFetcherExe);
    bin.add(kPrinterExe);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-admin.exe", bin / "lumivista-admin.exe");
    fs::create_directories(pub.path() / "Desktop");
    // The default browser: records each address it is handed.
    test::write_file(tools / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (tools / "opened").string() + "'\n");
    fs::permissions(tools / "xdg-open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }

  std::string config_toml(int port, bool with_push = true) const {
    std::string text = test::display_config_toml(port, central.base_url());
    if (with_push) text += fmt::format("\n[push_print]\nserver_url = \"{}\"\n", push.base_url());
    return text;
  }

  // Runs the service as own_test_user(): its folders are opened to it.
  bool as_own_user() {
    if (::geteuid() != 0 || !platform::find_program("setpriv")) return false;
    for (const fs::path& dir : {bin.path(), work.path(), data_root.path(), pub.path(), pub / "Desktop", tools.path()}) {
      fs::permissions(dir, fs::perms::all);
    }
    own_user_ = true;
    return true;
  }

  void start(const std::string& config, std::vector<std::pair<std::string, std::string>> env = {}) {
    test::write_file(work / "config.toml", config);
    if (own_user_) fs::permissions(work / "config.toml", fs::perms::all);
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    env.insert(env.end(), {{"ProgramData", data_root.path().string()},
                           {"PUBLIC", pub.path().string()},
                           {"PATH", tools.path().string() + ":" + std::getenv("PATH")},
                           // The push registration's built-in address stays on this machine.
                           {"http_proxy", closed},
                           {"https_proxy", closed},
                           {"LUMIVISTA_ADMIN_WATCHDOG_MS", "300"},
                           {"LUMIVISTA_ADMIN_HEARTBEAT_MS", "1500"},
                           {"LUMIVISTA_ADMIN_SETUP_POLL_MS", "100"}});
    std::vector<std::string> argv = launcher;
    if (own_user_) {
      const std::string uid = std::to_string(own_test_user());
      argv = {platform::find_program("setpriv")->string(), "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--"};
    }
    argv.push_back((bin / "lumivista-admin.exe").string());
    admin = std::make_unique<test::ChildProcess>(std::move(argv), std::move(env), work.path(), work / "admin.out");
    ASSERT_TRUE(admin->started());
  }

  bool output_has(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return admin->wait_for_output(text, timeout);
  }
  std::string config_text() const { return test::read_file(work / "config.toml"); }
  fs::path data() const { return data_root / "LumiVista"; }

  StubBin bin;
  test::TempDir work{"lv-admin-work"}, data_root{"lv-admin-data"}, pub{"lv-admin-public"}, tools{"lv-admin-tools"};
  test::FakeCentralServer central;
  FakePushPrintServer push;
  std::unique_ptr<test::ChildProcess> admin;
  // Put before the service on its command line (a PID namespace of its own).
  std::vector<std::string> launcher;

 private:
  bool own_user_ = false;
};

#define RUN_AS_OWN_USER_OR_SKIP() \
  if (!as_own_user()) GTEST_SKIP() << "needs root and setpriv to run the service under a user of its own"

TEST_F(AdminProgram, SetsUpTheDeviceThenCarriesOutAndAcknowledgesRemoteCommands) {
  RUN_AS_OWN_USER_OR_SKIP();
  std::atomic<bool> approved = false;
  central.on("POST", "/api/device/setup", Reply::json(200, R"({"success":true})"));
  central.on("GET", "/api/device/setup", [&](const test::RecordedRequest&) {
    return approved ? Reply::json(200, R"({"status":"approved","setup":{"location":"gangnam"}})")
                    : Reply::json(200, R"({"status":"pending"})");
  });
  const int port = test::free_port();
  // CUPS lists no destination: a daemon of its own without queues.
  test::EmptyCupsDaemon cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  start(config_toml(port), {{"CUPS_SERVER", cups.server()}});

  // Both siblings start, fetcher first; the settings page opens once.
  ASSERT_TRUE(bin.wait_for_starts(kFetcherExe, 1)) << admin->output();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(tools / "opened"); }, 20s));

  // The id is written into config.toml.
  std::string id;
  ASSERT_TRUE(test::eventually([&] {
    static const std::regex id_line("device_id = \"(LV[0-9a-f]{24})\"");
    std::smatch m;
    const std::string text = config_text();
    if (!std::regex_search(text, m, id_line)) return false;
    id = m[1].str();
    return true;
  }, 20s)) << config_text() << admin->output();
  EXPECT_TRUE(test::eventually([&] { return !central.requests("POST", "/api/device/setup").empty(); }, 20s));

  const std::string hb = FakePushPrintServer::heartbeat_path(id);
  push.script("POST", hb,
              {FakePushPrintServer::heartbeat(
                   "[" + FakePushPrintServer::instruction("A", "restart", R"({"target":"display"})") + "," +
                   FakePushPrintServer::instruction("B", "noop") + "," +
                   FakePushPrintServer::instruction("D", "restart", R"({"target":"machine"})") + "," +
                   FakePushPrintServer::instruction("C", "set_printer", R"({"printer_name":"P"})") + "]"),
               FakePushPrintServer::heartbeat("[]"), Reply::text(503, "busy")});
  approved = true;

  // Approved: the location is saved, then the first heartbeat comes.
  ASSERT_TRUE(output_has("[Admin] device setup 완료 — location=gangnam")) << admin->output();
  ASSERT_TRUE(push.wait_for_requests(1, 20s));
  EXPECT_NE(config_text().find("location = \"gangnam\""), std::string::npos) << config_text();
  auto beats = push.requests("POST", hb);
  ASSERT_FALSE(beats.empty());
  EXPECT_TRUE(std::regex_match(beats[0].body, std::regex(R"(\{"ts":[0-9]+,"version":"0\.2\.1"\})"))) << beats[0].body;

  // B and C first, the restarts last, each group in the reply's order.
  ASSERT_TRUE(test::eventually([&] { return push.count("POST", FakePushPrintServer::ack_path(id)) == 4; }, 20s));
  const std::string out = admin->output();
  std::vector<size_t> at;
  for (const char* cmd : {"B", "C", "A", "D"}) {
    at.push_back(out.find(fmt::format("command_id={}", cmd)));
    ASSERT_NE(at.back(), std::string::npos) << cmd << out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << out;

  std::map<std::string, std::string> acks;
  for (const auto& r : push.requests("POST", FakePushPrintServer::ack_path(id))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re("command_id":"([A-D])")re"))) << r.body;
    acks[m[1].str()] = r.body;
  }
  EXPECT_NE(acks["B"].find(R"("status":"applied")"), std::string::npos) << acks["B"];
  EXPECT_NE(acks["C"].find(R"("status":"applied")"), std::string::npos) << acks["C"];
  EXPECT_NE(acks["A"].find(R"("status":"failed")"), std::string::npos) << acks["A"];
  EXPECT_NE(acks["A"].find("admin 서비스에서 restart 미지원"), std::string::npos) << acks["A"];
  EXPECT_NE(acks["D"].find("target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원"), std::string::npos) << acks["D"];

  // set_printer wrote the profile and restarted the printer service.
  const std::string printers = test::read_file(data() / "printers.json");
  EXPECT_NE(printers.find(R"("id": "win-system-server-set")"), std::string::npos) << printers;
  EXPECT_NE(printers.find(R"("printer_name": "P")"), std::string::npos) << printers;
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_FALSE(bin.runs_stub(bin.starts(kPrinterExe).at(0), kPrinterExe));

  // The next heartbeat repeats the four ids; a 503 is only a warning.
  ASSERT_TRUE(test::eventually([&] { return push.count("POST", hb) >= 2; }, 20s));
  const std::string second = push.requests("POST", hb).at(1).body;
  for (const char* cmd : {"A", "B", "C", "D"}) {
    EXPECT_NE(second.find(fmt::format("\"{}\"", cmd)), std::string::npos) << second;
  }
  EXPECT_NE(second.find("\"acked_command_ids\":["), std::string::npos) << second;
  EXPECT_TRUE(output_has("heartbeat 실패 (무시, 다음 주기 재시도): heartbeat HTTP 503 Service Unavailable — busy"))
      << admin->output();

  // The settings page was handed to the browser once, at the admin port.
  EXPECT_EQ(test::read_file(tools / "opened"), fmt::format("http://localhost:{}/settings\n", port));
}

TEST_F(AdminProgram, StartsAKilledPrinterAgainAtTheNextPass) {
  RUN_AS_OWN_USER_OR_SKIP();
  start(config_toml(test::free_port()));
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1)) << admin->output();
  const pid_t first = bin.starts(kPrinterExe).at(0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(bin.wait_until_gone(first, kPrinterExe));
  // The next pass, 0.3 s on, finds it ended and starts it again.
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2, 10s)) << admin->output();
  EXPECT_TRUE(output_has("[Watchdog] printer 종료 감지 (signal: 9)")) << admin->output();
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);
}

TEST_F(AdminProgram, SavingDisplayModeWebViewStartsTheWebViewAndSlideshowEndsIt) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();  // its first web view ends any left running
  bin.add(kWebViewExe);
  {
    test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
    ASSERT_TRUE(set_operator_pin("2468"));
  }
  const int port = test::free_port();
  start(config_toml(port));
  ASSERT_TRUE(test::wait_until_accepting(port, 20s)) << admin->output();
  auto login = test::raw_http(port, "POST", "/api/auth", kJson, R"({"pin":"2468"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string auth = kJson + "X-Auth-Token: " + nlohmann::json::parse(login.body)["token"].get<std::string>() + "\r\n";
  auto save_mode = [&](const char* mode) {
    auto saved = test::raw_http(port, "POST", "/api/settings", auth, fmt::format(R"({{"display_mode":"{}"}})", mode));
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"ok":true})");
  };

  // The watcher looks every 2 s: the window is there at its next pass.
  save_mode("WebView");
  ASSERT_TRUE(bin.wait_for_starts(kWebViewExe, 1, 4s)) << admin->output();
  const pid_t webview = bin.starts(kWebViewExe).at(0);
  EXPECT_TRUE(output_has("[admin] display_mode=WebView → webview 시작")) << admin->output();

  save_mode("Slideshow");
  EXPECT_TRUE(bin.wait_until_gone(webview, kWebViewExe, 4s)) << admin->output();
  EXPECT_TRUE(output_has("[admin] display_mode=Slideshow → webview 종료")) << admin->output();
  EXPECT_EQ(bin.starts(kWebViewExe).size(), 1u);
}

TEST_F(AdminProgram, WithADeviceIdTheHeartbeatStartsAtOnceListingTheQueues) {
  ASSERT_TRUE(test::cups_server_set()) << test::kNoCupsMessage;
  test::CupsQueue queue(static_cast<uint16_t>(test::free_port()));
  ASSERT_TRUE(queue.ok()) << queue.error();
  const std::string id = "LV0123456789abcdef01234567";
  push.script("POST", FakePushPrintServer::heartbeat_path(id), {FakePushPrintServer::heartbeat("[]")});
  start(config_toml(test::free_port()) + fmt::format("device_id = \"{}\"\n", id));

  ASSERT_TRUE(push.wait_for_requests(1, 20s)) << admin->output();
  const std::string beat = push.requests("POST", FakePushPrintServer::heartbeat_path(id)).at(0).body;
  EXPECT_NE(beat.find("\"available_printers\":["), std::string::npos) << beat;
  EXPECT_NE(beat.find("\"" + queue.name() + "\""), std::string::npos) << beat;
  EXPECT_TRUE(central.requests("POST", "/api/device/setup").empty());

  // Plain http is used, with one warning however many heartbeats follow.
  ASSERT_TRUE(test::eventually([&] { return push.count("POST", FakePushPrintServer::heartbeat_path(id)) >= 2; }, 20s));
  const std::string out = admin->output();
  const std::string warning = "[Admin] push_print.server_url 이 암호화되지 않은 http 입니다 — device_id 와 명령이 평문으로 오갑니다: " +
                              push.base_url();
  const auto first = out.find(warning);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
}

// Settings writers killed mid-save left their temporary files beside the
// settings, whole copies holding the PIN hash among them: the service's start
// removes those of writers that no longer run and leaves the settings as
// they were.
TEST_F(AdminProgram, AStartRemovesWhatSettingsWritersKilledMidSaveLeft) {
  const int port = test::free_port();
  const std::string config = config_toml(port) + "device_id = \"LV0123456789abcdef01234567\"\n";
  test::write_file(work / "config.toml", config);
  test::SettingsLeftovers leftovers(data_root.path(), work.path());
  ASSERT_NO_FATAL_FAILURE(leftovers.make("2468"));
  start(config);
  ASSERT_TRUE(test::wait_until_accepting(port, 20s)) << admin->output();
  EXPECT_TRUE(output_has("설정 임시 파일 정리: ")) << admin->output();
  leftovers.expect_cleared();
}

TEST_F(AdminProgram, ASecondInstanceAsksAndCancelEndsIt) {
  const uint16_t port = static_cast<uint16_t>(test::free_port());
  test::PortListener holder(port);
  ASSERT_TRUE(holder.listening());
  start(config_toml(port), {{"LUMIVISTA_PROMPT_ANSWER", "cancel"}});
  EXPECT_EQ(admin->wait(20s), 0);
  const std::string out = admin->output();
  EXPECT_NE(out.find(fmt::format("LumiVista Admin v0.2.1 시작 (port {})", port)), std::string::npos) << out;
  EXPECT_NE(out.find("[admin] 사용자가 취소 — 종료"), std::string::npos) << out;
  // Nothing else of it started.
  EXPECT_TRUE(holder.alive());
  EXPECT_FALSE(fs::exists(pub / "Desktop" / "LumiVista 설정.url"));
  EXPECT_TRUE(bin.starts(kFetcherExe).empty());
}

TEST_F(AdminProgram, OkEndsTheHolderOfExactlyTheAdminPort) {
  // The admin port and a port whose number begins with it.
  auto ports = test::listen_on_prefix_ports();
  ASSERT_TRUE(ports);
  start(config_toml(ports->port), {{"LUMIVISTA_PROMPT_ANSWER", "ok"}});
  ASSERT_TRUE(output_has(fmt::format("[admin] 포트 {} 프로세스 종료: ", ports->port))) << admin->output();
  EXPECT_TRUE(test::eventually([&] { return !ports->holder->alive(); }, 10s));
  EXPECT_TRUE(ports->neighbour->alive()) << "port " << ports->longer;
  // It goes on: the shortcut, the web administration on that port.
  EXPECT_TRUE(test::wait_until_accepting(ports->port, 20s)) << admin->output();
  EXPECT_TRUE(fs::exists(pub / "Desktop" / "LumiVista 설정.url"));
}

// Beside a readable album, an album whose manifest is as large as the reader
// takes, in the shortest items the parser takes, and one far past it: the
// album list is answered within 2 s each time, and the service's peak stays
// within what it takes without such an album plus 256 MiB. The album past
// the cap is left out of the list and said once, however often it is asked.
TEST_F(AdminProgram, AnAlbumManifestAtTheCapOrFarPastItLeavesTheAlbumListWithinItsTimeAndMemory) {
  if (!test::kSanitizer.empty()) {
    GTEST_SKIP() << "bounds the program's memory, to which " << test::kSanitizer << " adds";
  }
  const fs::path albums = data() / "albums";
  {
    test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
    ASSERT_TRUE(set_operator_pin("2468"));
    AlbumManifest good;
    good.album_id = good.album_name = "good";
    good.items.push_back(AlbumItem{"0000.jpg", AlbumItemType::Image, std::nullopt, 1});
    ASSERT_TRUE(write_album_manifest(albums, good));
  }
  // Only a guard for the machine: past it a reader that holds too much fails.
  launcher = test::memory_guard();
  test::expect_large_manifests_cost_little(albums, [&](const std::string& label) {
    test::AlbumListRun r;
    const int port = test::free_port();
    start(config_toml(port));
    EXPECT_TRUE(test::wait_until_accepting(port, 20s)) << admin->output();
    const std::string auth = test::operator_headers(port, "2468");
    EXPECT_FALSE(auth.empty()) << admin->output();
    r.listed = test::albums_listed_within_2s(port, auth, label);
    r.peak = test::proc_value(admin->pid(), "status", "VmHWM:") * 1024;
    admin->signal(SIGTERM);
    EXPECT_TRUE(admin->wait(20s).has_value()) << label;
    r.output = admin->output();
    admin.reset();
    return r;
  });
}

// At most one copy of each program, whoever starts it, and an end asked for
// that ends the watched programs for good: the service on a PIN of its own,
// its siblings stubs, the copies counted in the test's PID namespace.
class AdminCopies : public AdminProgram {
 protected:
  AdminCopies() {
    test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
    EXPECT_TRUE(set_operator_pin(kPin));
  }

  // Starts the service and waits until it listens; `auth` then holds the
  // operator's headers.
  void start_listening(std::vector<std::pair<std::string, std::string>> env = {}, const std::string& extra = "") {
    port = test::free_port();
    start(config_toml(port) + extra, std::move(env));
    ASSERT_TRUE(test::wait_until_accepting(port, 20s)) << admin->output();
    auth = test::operator_headers(port, kPin);
    ASSERT_FALSE(auth.empty()) << admin->output();
  }
  test::RawResponse post(const std::string& target, const std::string& body = "") const {
    return test::raw_http(port, "POST", target, auth, body);
  }
  std::vector<pid_t> running(const std::string& image) const { return test::running_copies(image); }
  // Only this pid runs the image, within `deadline`.
  bool only(const std::string& image, pid_t pid, std::chrono::milliseconds deadline = 10s) const {
    return test::eventually([&] { return running(image) == std::vector<pid_t>{pid}; }, deadline);
  }
  // Copies started by the test itself, before the service: not its children.
  std::unique_ptr<test::ChildProcess> start_stub(const std::string& image) {
    auto before = bin.starts(image).size();
    auto child = std::make_unique<test::ChildProcess>(std::vector<std::string>{(bin / image).string()},
                                                      std::vector<std::pair<std::string, std::string>>{
                                                          {"ProgramData", data_root.path().string()}},
                                                      bin.path(), bin / (image + ".out"));
    EXPECT_TRUE(bin.wait_for_starts(image, before + 1));
    return child;
  }
  // A folder with content at the printer service's lock path, the service
  // started with that watchdog pass and no printer service after 1.5 s: the
  // lock path.
  fs::path printer_held_back_by_a_folder(const std::string& watchdog_ms) {
    const fs::path printer_lock = data() / "locks" / (kPrinterExe + ".lock");
    fs::create_directories(printer_lock);
    test::write_file(printer_lock / "kept", "kept");
    start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", watchdog_ms}});
    EXPECT_TRUE(bin.wait_for_starts(kFetcherExe, 1)) << admin->output();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(bin.starts(kPrinterExe).empty()) << admin->output();
    return printer_lock;
  }

  static constexpr const char* kPin = "2468";
  int port = 0;
  std::string auth;
};

// Asked to end, the service ends its siblings and starts none again: with
// the watchdog at 200 ms, five passes fall in the second before it ends.
TEST_F(AdminCopies, ExitLeavesNoWatchedProgramRunningOnceTheServiceEnded) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", "200"}});
    ASSERT_TRUE(test::eventually([&] { return running(kPrinterExe).size() == 1 && running(kFetcherExe).size() == 1; },
                                 10s));
    auto answer = post("/api/system/exit-app");
    EXPECT_EQ(answer.body, R"({"ok":true})");
    EXPECT_EQ(admin->wait(10s), 0) << admin->output();
    EXPECT_TRUE(running(kPrinterExe).empty()) << admin->output();
    EXPECT_TRUE(running(kFetcherExe).empty()) << admin->output();
    if (attempt == 0) {
      const std::string out = admin->output();
      const auto fetcher = out.find("[Watchdog] fetcher 강제 종료"), printer = out.find("[Watchdog] printer 강제 종료");
      EXPECT_TRUE(fetcher != std::string::npos && printer != std::string::npos && fetcher < printer) << out;
    }
  }
}

// Three taps on restart, each starting a helper: one service is left, the
// one that serves the port.
TEST_F(AdminCopies, ThreeRestartRequestsLeaveOneServiceTheOneThatListens) {
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe", bin / "lumivista-restarter.exe");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    start_listening({{"LUMIVISTA_RESTART_PAUSE_MS", "200"}, {"LUMIVISTA_ADMIN_WATCHDOG_MS", "60000"}});
    const pid_t first = admin->pid();
    for (int tap = 0; tap < 3; ++tap) EXPECT_EQ(nlohmann::json::parse(post("/api/restart").body)["ok"], true);
    EXPECT_TRUE(admin->wait(10s).has_value()) << "ended by its helper";
    // Every helper has done its work, and a new service serves the port.
    ASSERT_TRUE(test::eventually([&] { return running("lumivista-restarter.exe").empty(); }, 20s));
    ASSERT_TRUE(test::wait_until_accepting(port, 20s));
    auto admins = running("lumivista-admin.exe");
    ASSERT_EQ(admins.size(), 1u) << test::read_file(work / "admin.out");
    EXPECT_NE(admins.front(), first);
    auto listeners = platform::find_port_listeners(static_cast<uint16_t>(port));
    ASSERT_TRUE(listeners);
    EXPECT_EQ(*listeners, admins);
    ASSERT_TRUE(test::end_by_force(admins.front()));
  }
}

// The running printer service and fetcher were started by someone else (the
// display program, an earlier run): the service's list shows them, and a
// printer choice, a process restart and a remote set_printer each leave one
// copy, started after the change.
TEST_F(AdminCopies, ChangesOnCopiesItDidNotStartLeaveOneOfEach) {
  auto printer = start_stub(kPrinterExe);
  auto fetcher = start_stub(kFetcherExe);
  const std::string id = "LV0123456789abcdef01234567";
  push.script("POST", FakePushPrintServer::heartbeat_path(id), {FakePushPrintServer::heartbeat("[]")});
  start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", "60000"}, {"LUMIVISTA_ADMIN_HEARTBEAT_MS", "300"}},
                  fmt::format("device_id = \"{}\"\n", id));
  EXPECT_EQ(test::raw_http(port, "GET", "/api/processes", auth).body,
            R"({"processes":[{"name":"fetcher","running":true},{"name":"printer","running":true}]})");
  EXPECT_EQ(bin.starts(kPrinterExe).size(), 1u);
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);

  EXPECT_EQ(post("/api/operator/set-printer", R"({"printer_name":"P-1"})").body, R"({"ok":true})");
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_TRUE(only(kPrinterExe, bin.starts(kPrinterExe).at(1))) << admin->output();

  EXPECT_EQ(post("/api/processes/fetcher/restart").body, R"({"ok":true})");
  // A copy records its start once it holds its lock: a moment after its
  // starter saw it hold it, on a loaded machine.
  ASSERT_TRUE(bin.wait_for_starts(kFetcherExe, 2));
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 2u);
  EXPECT_TRUE(only(kFetcherExe, bin.starts(kFetcherExe).at(1), 0ms)) << admin->output();

  push.script("POST", FakePushPrintServer::heartbeat_path(id),
              {FakePushPrintServer::heartbeat(
                   "[" + FakePushPrintServer::instruction("C", "set_printer", R"({"printer_name":"P-2"})") + "]"),
               FakePushPrintServer::heartbeat("[]")});
  ASSERT_TRUE(test::eventually([&] { return push.count("POST", FakePushPrintServer::ack_path(id)) == 1; }, 20s));
  EXPECT_NE(push.requests("POST", FakePushPrintServer::ack_path(id)).at(0).body.find(R"("status":"applied")"),
            std::string::npos);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 3));
  EXPECT_EQ(bin.starts(kPrinterExe).size(), 3u);
  EXPECT_TRUE(only(kPrinterExe, bin.starts(kPrinterExe).at(2), 0ms)) << admin->output();
  EXPECT_EQ(running(kFetcherExe).size(), 1u);
}

// A write lock on the whole of a lock file, held by this process until the
// end of the scope: an open-file-description lock, or an ordinary one.
class LockHeldHere {
 public:
  LockHeldHere(const fs::path& path, bool open_file_description) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, open_file_description ? F_OFD_SETLK : F_SETLK, &fl) == 0;
  }
  ~LockHeldHere() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockHeldHere(const LockHeldHere&) = delete;
  LockHeldHere& operator=(const LockHeldHere&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The printer service's lock held where F_GETLK names no pid: by an
// open-file-description lock (pid -1), or by a process outside the
// service's PID namespace (pid 0). The operator's stop and restart of the
// printer answer that it could not be ended, the printer choice says so in
// the log, the program restart's helper passes it over, and nothing is
// signalled: a bystander, the service and this test live on. Held by an
// ordinary process, the same restart ends that holder and starts one again.
TEST_F(AdminCopies, APrinterLockHolderWithoutAPidIsNeverSignalled) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  const std::string bystander_exe = "lv-bystander.exe";
  bin.add(bystander_exe);
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe", bin / "lumivista-restarter.exe");
  auto bystander = start_stub(bystander_exe);
  auto bystander_lives = [&] { return bin.runs_stub(bin.starts(bystander_exe).back(), bystander_exe); };
  const fs::path printer_lock = data() / "locks" / (kPrinterExe + ".lock");
  const auto setsid = platform::find_program("setsid");
  ASSERT_TRUE(setsid) << "setsid is needed";
  const std::vector<std::pair<std::string, std::string>> env = {{"LUMIVISTA_ADMIN_WATCHDOG_MS", "60000"},
                                                                {"LUMIVISTA_RESTART_PAUSE_MS", "200"}};
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "held outside the service's namespace" : "an open-file-description lock");
    LockHeldHere held(printer_lock, !outside);
    ASSERT_TRUE(held.held()) << std::strerror(errno);
    launcher.clear();
    // In a session of its own, whose group alone a signal to "0" would reach.
    if (outside) launcher = {setsid->string(), (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-own-pids").string()};
    start_listening(env);
    ASSERT_TRUE(test::eventually([&] { return running(kFetcherExe).size() == 1; }, 10s)) << admin->output();

    for (const char* action : {"restart", "stop"}) {
      auto answer = nlohmann::json::parse(post(fmt::format("/api/processes/printer/{}", action)).body, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << action << " " << admin->output();
      EXPECT_EQ(answer["ok"], false) << action << " " << answer;
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("printer 종료하지 못함: ")) << answer;
    }
    // The choice's answer comes first; its restart says it in the log, once
    // more than the two answers did.
    const std::string not_ended = "[Watchdog] printer 종료하지 못함: ";
    const size_t said = test::times_in(admin->output(), not_ended);
    EXPECT_EQ(post("/api/operator/set-printer", R"({"printer_name":"P"})").body, R"({"ok":true})");
    EXPECT_TRUE(test::eventually([&] { return test::times_in(admin->output(), not_ended) == said + 1; }, 10s))
        << admin->output();
    EXPECT_FALSE(admin->wait(0ms).has_value()) << admin->output();
    EXPECT_TRUE(bystander_lives());
    EXPECT_EQ(running(kFetcherExe).size(), 1u);
    EXPECT_TRUE(bin.starts(kPrinterExe).empty());

    if (!outside) {
      // The helper restarts the service and passes over the printer lock's holder.
      EXPECT_EQ(nlohmann::json::parse(post("/api/restart").body)["ok"], true);
      EXPECT_TRUE(admin->wait(10s).has_value()) << "ended by its helper";
      ASSERT_TRUE(test::eventually([&] { return running("lumivista-restarter.exe").empty(); }, 20s));
      EXPECT_TRUE(test::wait_until_accepting(port, 20s));
      EXPECT_EQ(running("lumivista-admin.exe").size(), 1u);
      EXPECT_TRUE(bystander_lives());
    }
    // Gone whole, so the next service finds its lock free.
    const auto left = running("lumivista-admin.exe");
    admin.reset();
    for (pid_t pid : left) EXPECT_TRUE(test::end_by_force(pid));
    bin.end_all();
    bystander = start_stub(bystander_exe);
  }

  // An ordinary holder, a printer service the test started: ended and
  // replaced by one the service starts.
  auto printer = start_stub(kPrinterExe);
  const pid_t old = bin.starts(kPrinterExe).back();
  launcher.clear();
  start_listening(env);
  EXPECT_EQ(post("/api/processes/printer/restart").body, R"({"ok":true})");
  EXPECT_TRUE(bin.wait_until_gone(old, kPrinterExe));
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_TRUE(only(kPrinterExe, bin.starts(kPrinterExe).back())) << admin->output();
  EXPECT_TRUE(bystander_lives());
}

// A folder with content at the printer service's lock path: the service
// starts no printer service, says why once however many passes its
// watchdog makes, and the operator's restart answers that it did not start.
TEST_F(AdminCopies, APrinterLockPathThatCannotServeIsSaidOnceAndTheRestartSaysItDidNotStart) {
  const fs::path printer_lock = printer_held_back_by_a_folder("200");  // several passes of the watchdog
  const std::string out = admin->output();
  const std::string line = "[Watchdog] printer 시작하지 않음: ";
  const auto first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  auto answer = nlohmann::json::parse(post("/api/processes/printer/restart").body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << admin->output();
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("printer 시작하지 않음: ")) << answer;
  EXPECT_EQ(post("/api/operator/set-printer", R"({"printer_name":"P"})").body, R"({"ok":true})");
  EXPECT_TRUE(output_has("printer 서비스 재시작 안 됨: 잠금 파일 자리에 내용이 있는 폴더가 있음: ", 10s)) << admin->output();
  EXPECT_EQ(test::read_file(printer_lock / "kept"), "kept");
  EXPECT_EQ(running(kFetcherExe).size(), 1u);
}

// Held back by its lock path, the printer service starts within seconds of
// the path being mended, however long the watchdog's pass.
TEST_F(AdminCopies, APrinterHeldBackByItsLockPathStartsWithinSecondsOnceThePathIsMended) {
  const fs::path printer_lock = printer_held_back_by_a_folder("600000");
  fs::remove_all(printer_lock);
  const auto mended = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::eventually([&] { return running(kPrinterExe).size() == 1; }, 5s)) << admin->output();
  EXPECT_LT(std::chrono::steady_clock::now() - mended, 5s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(running(kPrinterExe).size(), 1u) << admin->output();
  EXPECT_EQ(bin.starts(kPrinterExe).size(), 1u) << admin->output();
}

// A second name of the fetcher's lock file put at the printer service's lock
// path (linked to a temporary name, then renamed over the path, as tools
// that link files alike do), while both run or before either starts: within
// 5 s one printer service and one fetcher run, each holding a lock file of
// its own, and the service's list says they run. Made while they run, the
// printer service does not give way.
TEST_F(AdminCopies, ASecondNameOfTheFetchersLockFileAtThePrintersLockPathLeavesOneOfEach) {
  const fs::path locks = data() / "locks";
  const fs::path printer_lock = locks / (kPrinterExe + ".lock");
  const fs::path fetcher_lock = locks / (kFetcherExe + ".lock");
  auto link_over = [&] {
    fs::create_hard_link(fetcher_lock, locks / "linked.tmp");
    fs::rename(locks / "linked.tmp", printer_lock);
  };
  auto one_of_each = [&] {
    const auto printers = running(kPrinterExe), fetchers = running(kFetcherExe);
    return printers.size() == 1 && fetchers.size() == 1 &&
           test::lock_holder_as_it_stands(printer_lock) == printers.front() &&
           test::lock_holder_as_it_stands(fetcher_lock) == fetchers.front();
  };
  for (bool while_running : {true, false}) {
    SCOPED_TRACE(while_running ? "while both run" : "before either starts");
    if (!while_running) {
      std::error_code ec;
      fs::remove_all(locks, ec);
      fs::create_directories(locks);
      test::write_file(fetcher_lock, "");
      link_over();
    }
    start_listening();
    if (while_running) {
      ASSERT_TRUE(test::eventually(one_of_each, 10s)) << admin->output();
      link_over();
    }
    const auto linked = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually(one_of_each, 5s)) << admin->output();
    EXPECT_LT(std::chrono::steady_clock::now() - linked, 5s);
    EXPECT_EQ(test::raw_http(port, "GET", "/api/processes", auth).body,
              R"({"processes":[{"name":"fetcher","running":true},{"name":"printer","running":true}]})");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(one_of_each()) << admin->output();
    if (while_running) {
      EXPECT_EQ(bin.starts(kPrinterExe).size(), 1u) << admin->output();
    }
    admin.reset();
    bin.end_all();
  }
}

// The program's end asked for while a printer choice's restart is pending:
// the restart starts nothing once the end was asked.
TEST_F(AdminCopies, ExitShortlyAfterAPrinterChoiceLeavesNoWatchedProgram) {
  for (auto after : {100ms, 500ms}) {
    SCOPED_TRACE(after.count());
    start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", "600000"}});
    ASSERT_TRUE(test::eventually([&] { return running(kPrinterExe).size() == 1; }, 10s));
    EXPECT_EQ(post("/api/operator/set-printer", R"({"printer_name":"P"})").body, R"({"ok":true})");
    std::this_thread::sleep_for(after);
    EXPECT_EQ(post("/api/system/exit-app").body, R"({"ok":true})");
    EXPECT_EQ(admin->wait(10s), 0) << admin->output();
    EXPECT_TRUE(running(kPrinterExe).empty()) << admin->output();
    EXPECT_TRUE(running(kFetcherExe).empty()) << admin->output();
  }
}

// Ended (SIGTERM) right after a printer choice it answered ok: the choice is
// in effect once the service has been started again, with one printer
// service that started after it.
TEST_F(AdminCopies, ASigtermRightAfterAPrinterChoiceStillLeavesItInEffect) {
  start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", "600000"}});
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t before = bin.starts(kPrinterExe).at(0);
  EXPECT_EQ(post("/api/operator/set-printer", R"({"printer_name":"P"})").body, R"({"ok":true})");
  std::this_thread::sleep_for(100ms);
  admin->signal(SIGTERM);
  EXPECT_TRUE(admin->wait(10s).has_value()) << admin->output();
  start_listening({{"LUMIVISTA_ADMIN_WATCHDOG_MS", "600000"}});
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2)) << admin->output();
  const pid_t after = bin.starts(kPrinterExe).back();
  EXPECT_NE(after, before);
  EXPECT_TRUE(only(kPrinterExe, after)) << admin->output();
  EXPECT_NE(test::read_file(data() / "printers.json").find(R"("printer_name": "P")"), std::string::npos);
}

// The service in display mode WebView with a web view that holds no lock
// (any number of them may run, as with the real one), ended by the restart
// tap (its helper kills it), by the operator's exit and by SIGTERM, then
// started again: one web view runs beside the next service, and none once
// Slideshow is saved; an end the service carries out itself takes its web
// view along, so none runs before the next start.
TEST_F(AdminCopies, EveryEndLeavesOneWebViewBesideTheNextServiceAndNoneAfterSlideshow) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  bin.add_without_lock(kWebViewExe);
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe", bin / "lumivista-restarter.exe");
  const std::vector<std::pair<std::string, std::string>> env = {{"LUMIVISTA_ADMIN_DISPLAY_MODE_MS", "200"},
                                                                {"LUMIVISTA_RESTART_PAUSE_MS", "200"},
                                                                {"LUMIVISTA_ADMIN_WATCHDOG_MS", "60000"}};
  for (const std::string end : {"restart tap", "exit-app", "SIGTERM"}) {
    SCOPED_TRACE(end);
    {
      test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
      ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) { s.display_mode = DisplayMode::WebView; }));
    }
    start_listening(env);
    const auto first = test::the_only_copy(kWebViewExe, 20s);
    ASSERT_TRUE(first) << admin->output();

    if (end == "restart tap") {
      EXPECT_EQ(nlohmann::json::parse(post("/api/restart").body)["ok"], true);
      EXPECT_TRUE(admin->wait(10s).has_value()) << "ended by its helper";
      ASSERT_TRUE(test::eventually([&] { return running("lumivista-restarter.exe").empty(); }, 20s));
      ASSERT_TRUE(test::wait_until_accepting(port, 20s));
      auth = test::operator_headers(port, kPin);
      ASSERT_FALSE(auth.empty());
    } else {
      if (end == "exit-app") {
        EXPECT_EQ(post("/api/system/exit-app").body, R"({"ok":true})");
      } else {
        admin->signal(SIGTERM);
      }
      EXPECT_EQ(admin->wait(10s), 0) << admin->output();
      EXPECT_EQ(running(kWebViewExe), std::vector<pid_t>{}) << admin->output();
      start_listening(env);
    }
    const auto next = test::the_only_copy(kWebViewExe, 20s);
    EXPECT_TRUE(next) << running(kWebViewExe).size() << " web views";
    if (next) {
      EXPECT_NE(*next, *first);
      EXPECT_EQ(*next, bin.starts(kWebViewExe).back());
    }

    EXPECT_EQ(post("/api/settings", R"({"display_mode":"Slideshow"})").body, R"({"ok":true})");
    EXPECT_TRUE(test::eventually([&] { return running(kWebViewExe).empty(); }, 10s))
        << running(kWebViewExe).size() << " web views";
    // Several passes of the watcher later, still none.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(running(kWebViewExe), std::vector<pid_t>{});

    const auto left = running("lumivista-admin.exe");
    admin.reset();
    for (pid_t pid : left) EXPECT_TRUE(test::end_by_force(pid));
    bin.end_all();
  }
}

// A web view that ends at once (no display, an unusable address) is started
// again and again while the mode is WebView: over ten such starts again,
// a minute at the service's own pace (a pass every 2 s, a start 3 s after
// an end), the service says so in at most three lines.
TEST_F(AdminCopies, AWebViewThatEndsAtOnceIsSaidInAtMostThreeLinesOverAMinutesStarts) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  bin.add_without_lock(kWebViewExe);
  bin.exit_with(kWebViewExe, 1);
  {
    test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
    ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) { s.display_mode = DisplayMode::WebView; }));
  }
  start_listening({{"LUMIVISTA_ADMIN_DISPLAY_MODE_MS", "150"}, {"LUMIVISTA_ADMIN_WEBVIEW_RESTART_MS", "200"}});
  ASSERT_TRUE(bin.wait_for_starts(kWebViewExe, 11, 30s)) << admin->output();
  std::vector<std::string> said;
  std::istringstream lines(admin->output());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("webview") != std::string::npos) said.push_back(line);
  }
  EXPECT_LE(said.size(), 3u) << fmt::format("{}", fmt::join(said, "\n"));
  EXPECT_EQ(test::times_in(admin->output(), "[admin] webview 종료 감지 (exit code: 1)"), 1u) << admin->output();
}

}  // namespace
}  // namespace lumivista::admin
