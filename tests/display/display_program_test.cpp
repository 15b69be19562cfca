// lumivista-display.exe as the kiosk runs it (its window under Xvfb, no
// backends), copied into a folder of its own, beside the administration
// service's web administration and remote printer choice working on the same
// data folder in this process: a pause from the display program's own web
// administration, and both programs changing display_settings.json and
// printers.json at the same moment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/remote_printer.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "image_proc/image.hpp"
#include "printer/store.hpp"
#include "server_sync/commands.hpp"
#include "support/child_process.hpp"
#include "support/own_pids.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/screen_pixels.hpp"
#include "support/settings_leftovers.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "web_admin/running_server.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kJson = "Content-Type: application/json\r\n";
constexpr const char* kPin = "2468";

// The token header of a web administration at `port`.
std::string login(int port) {
  auto reply = test::raw_http(port, "POST", "/api/auth", kJson, fmt::format(R"({{"pin":"{}"}})", kPin));
  if (reply.status != 200) return {};
  return kJson + "X-Auth-Token: " + nlohmann::json::parse(reply.body)["token"].get<std::string>() + "\r\n";
}

class DisplayBesideAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_programs({"Xvfb"})) GTEST_SKIP() << "Xvfb is needed";
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe", bin / "lumivista-display.exe");
    ASSERT_TRUE(set_operator_pin(kPin));
  }

  void start_display() {
    test::write_file(work / "config.toml", test::display_config_toml(port, "http://127.0.0.1:9"));
    x = std::make_unique<test::Xvfb>(tmp.path(), "600x1000x24");
    ASSERT_TRUE(x->running());
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    display = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{(bin / "lumivista-display.exe").string(), "--windowed", "--no-backend"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", x->display()},
                                                         {"ProgramData", program_data.string()},
                                                         {"NO_COLOR", "1"},
                                                         {"https_proxy", closed},
                                                         {"http_proxy", closed}},
        work, tmp / "display.log");
    ASSERT_TRUE(display->started());
    ASSERT_TRUE(test::eventually([&] { return !(auth = login(port)).empty(); }, 30s)) << display->output();
  }

  fs::path data() const { return program_data / "LumiVista"; }

  // Whether the kiosk window has drawn a frame: its brand header, white
  // letters over the top of the screen.
  bool brand_drawn() {
    const fs::path png = tmp / "shot.png";
    if (!test::screenshot(x->display(), png)) return false;
    auto shot = image::decode(test::read_file(png));
    if (!shot || shot->width < 600 || shot->height < 170) return false;
    return test::count_in(*shot, 0, 0, 600, 170, [](test::Pixel p) { return test::brightness(p) > 200; }) > 2000;
  }

  test::TempDir tmp{"lv-display-program"};
  fs::path program_data = tmp / "pd", bin = tmp / "bin", work = tmp / "work";
  test::ScopedEnv env{"ProgramData", program_data.c_str()};
  int port = test::free_port();
  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<test::ChildProcess> display;
  std::string auth;
};

// The pause ends the display program that answers it: its window closes
// and the program ends by itself, within four seconds of the answer (the
// pause ends it by force, code 1, 3 s after the answer: 1 s, then a quit
// and 2 s of grace). The pause comes once the window draws, so a start that
// a loaded machine makes slow is not taken for an end that does not come;
// the wait past those 3 s only tells a program that did not end at all.
TEST_F(DisplayBesideAdmin, PauseFromTheDisplayEndsThatDisplayWithinFourSecondsOfTheAnswer) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  if (!test::have_programs({"import"})) GTEST_SKIP() << "ImageMagick's import is needed";
  start_display();
  ASSERT_TRUE(test::eventually([&] { return brand_drawn(); }, 60s)) << "no frame drawn\n" << display->output();
  auto answer = test::raw_http(port, "POST", "/api/display/pause", auth);
  EXPECT_EQ(answer.body, R"({"ok":true,"paused":true})");
  auto code = display->wait(15s);
  ASSERT_TRUE(code.has_value()) << "still running 15 s after the answer\n" << display->output();
  EXPECT_EQ(*code, 0) << "ended by its own quit, not by force\n" << display->output();
  EXPECT_TRUE(fs::exists(bin / "launcher.pause"));
  EXPECT_TRUE(display->wait_for_output("display 종료 (backend는 계속 실행)", 1s)) << display->output();
}

// Both programs save a key of their own in each round at the same moment:
// every round keeps both, and the file parses after every round.
TEST_F(DisplayBesideAdmin, SettingsBothProgramsSaveAtOnceAreAllKept) {
  start_display();
  web_admin::test::RunningServer admin;
  ASSERT_TRUE(admin.listening());
  const std::string admin_auth = login(admin.port());
  ASSERT_FALSE(admin_auth.empty());
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto save = [&](int at, const std::string& headers, const char* key) {
      return std::async(std::launch::async, [=] {
        return test::raw_http(at, "POST", "/api/settings", headers, fmt::format(R"({{"{}":"{}-{}"}})", key, key, round));
      });
    };
    auto by_display = save(port, auth, "album_code");
    auto by_admin = save(admin.port(), admin_auth, "location");
    ASSERT_EQ(by_display.get().body, R"({"ok":true})");
    ASSERT_EQ(by_admin.get().body, R"({"ok":true})");
    auto saved = DisplaySettings::parse(test::read_file(display_settings_path()));
    ASSERT_TRUE(saved) << saved.error().full();
    ASSERT_EQ(saved->album_code, fmt::format("album_code-{}", round));
    ASSERT_EQ(saved->location, fmt::format("location-{}", round));
    EXPECT_FALSE(saved->pin_hash.empty());
  }
}

// The display program's web administration switches one profile while the
// administration service's remote set_printer writes another, each from the
// store it loaded at its start: no round loses either change.
TEST_F(DisplayBesideAdmin, ProfilesBothProgramsChangeAtOnceAreAllKept) {
  auto label = PrinterProfile::create("label", "Label", PrinterModel::WindowsGeneric, {Connection::WinSystem{"L"}});
  ASSERT_TRUE((PrinterStore{data() / "printers.json", {{label}}}.save()));
  start_display();

  // The administration service: its store from its start, its printer
  // service a stub restarted after every choice.
  web_admin::test::StubBin stubs;
  stubs.add("lumivista-printer.exe");
  auto processes = std::make_shared<web_admin::WatchedProcessList>();
  processes->items.emplace_back(stubs.path(), "printer");
  processes->restart_before = processes->restart_after = 0ms;
  auto store = web_admin::open_printer_store(Config::load(work / "config.toml"));
  server_sync::AdminCommandHandler commands(
      [&](const std::string& name) { return admin::select_printer_remotely(*store, processes, name); });

  for (int round = 1; round <= 100; ++round) {
    SCOPED_TRACE(round);
    auto toggled = std::async(std::launch::async, [&] {
      return test::raw_http(port, "POST", "/api/printers/label/toggle", auth);
    });
    auto chosen = std::async(std::launch::async, [&] {
      return server_sync::dispatch_instruction(
          commands, {"C", "set_printer", fmt::format(R"({{"printer_name":"P-{}"}})", round)});
    });
    ASSERT_EQ(toggled.get().status, 200);
    ASSERT_EQ(chosen.get(), server_sync::CommandOutcome::applied());
    auto saved = PrinterStore::load(data() / "printers.json");
    ASSERT_TRUE(saved) << saved.error().full();
    const PrinterProfile* switched = saved->find("label");
    const PrinterProfile* remote = saved->find("win-system-server-set");
    ASSERT_TRUE(switched && remote);
    ASSERT_EQ(switched->enabled, round % 2 == 0);
    ASSERT_EQ(remote->name, fmt::format("P-{}", round));
  }
  web_admin::stop_watched_process_task(processes, "printer");
}


// Settings writers killed mid-save left their temporary files beside the
// settings: the display program's start removes those of writers that no
// longer run and leaves the settings as they were.
TEST_F(DisplayBesideAdmin, AStartRemovesWhatSettingsWritersKilledMidSaveLeft) {
  test::write_file(work / "config.toml", test::display_config_toml(port, "http://127.0.0.1:9"));
  test::SettingsLeftovers leftovers(program_data, work);
  ASSERT_NO_FATAL_FAILURE(leftovers.make(kPin));
  start_display();
  EXPECT_TRUE(display->wait_for_output("설정 임시 파일 정리: ", 10s)) << display->output();
  leftovers.expect_cleared();
}

}  // namespace
}  // namespace lumivista::display
