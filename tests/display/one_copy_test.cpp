// lumivista-display.exe, and beside it lumivista-admin.exe, copied into one
// folder with the restart helper and stub siblings, on one data folder: at
// most one copy of each program runs, whoever starts it. The display
// program runs in display mode WebView (a stub web view, no window), as the
// restart helper starts it again without arguments. The copies are counted
// in the test's PID namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "admin/program_copies.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "platform/port_holder.hpp"
#include "support/child_process.hpp"
#include "support/own_pids.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kDisplayExe = "lumivista-display.exe";
const std::string kAdminExe = "lumivista-admin.exe";
const std::string kPrinterExe = "lumivista-printer.exe";
const std::string kFetcherExe = "lumivista-fetcher.exe";
const std::string kWebViewExe = "lumivista-webview.exe";
constexpr const char* kPin = "2468";

class OneCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
    for (const std::string& program : {kDisplayExe, kAdminExe, std::string("lumivista-restarter.exe")}) {
      fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / program, bin / program);
    }
    for (const auto& stub : {kPrinterExe, kFetcherExe, kWebViewExe}) bin.add(stub);
    // The default browser the service hands its settings page to: none.
    fs::create_directories(tmp / "tools");
    test::write_file(tmp / "tools" / "xdg-open", "#!/bin/sh\n");
    fs::permissions(tmp / "tools" / "xdg-open", fs::perms::owner_all);
    test::ScopedEnv program_data("ProgramData", data_root.path().c_str());
    ASSERT_TRUE(set_operator_pin(kPin));
    ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) {
      s.display_mode = DisplayMode::WebView;
      s.webview_url = "http://127.0.0.1:9/";
    }));
  }

  // A program of the folder in a working folder of its own, with its own
  // admin port; waits until it listens unless told not to.
  struct Running {
    std::unique_ptr<test::ChildProcess> process;
    int port = 0;
    std::string auth;
  };
  Running start(const std::string& program, std::vector<std::string> args = {}, bool wait = true, Env extra = {}) {
    Running r;
    r.port = test::free_port();
    const fs::path work = tmp / fmt::format("work-{}-{}", program, r.port);
    fs::create_directories(work);
    test::write_file(work / "config.toml", test::display_config_toml(r.port, "http://127.0.0.1:9"));
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    std::vector<std::string> argv{(bin / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Env env{{"ProgramData", data_root.path().string()},
            {"DISPLAY", ""},
            {"PUBLIC", tmp.path().string()},
            {"PATH", (tmp / "tools").string() + ":" + std::getenv("PATH")},
            {"http_proxy", closed},
            {"https_proxy", closed},
            {"LUMIVISTA_RESTART_PAUSE_MS", "200"},
            {"LUMIVISTA_ADMIN_WATCHDOG_MS", "60000"}};
    for (auto& [name, value] : extra) {
      auto same = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
      if (same != env.end()) {
        same->second = value;
      } else {
        env.emplace_back(name, value);
      }
    }
    r.process = std::make_unique<test::ChildProcess>(std::move(argv), std::move(env), work, work / "out.txt");
    if (wait) listen(r);
    return r;
  }
  void listen(Running& r) {
    ASSERT_TRUE(test::wait_until_accepting(r.port, 20s)) << r.process->output();
    r.auth = test::operator_headers(r.port, kPin);
    ASSERT_FALSE(r.auth.empty()) << r.process->output();
  }
  static test::RawResponse post(const Running& r, const std::string& target, const std::string& body = "") {
    return test::raw_http(r.port, "POST", target, r.auth, body);
  }
  static std::vector<pid_t> running(const std::string& image) { return test::running_copies(image); }
  // After a restart asked of `r`: it ended, every helper has done its work,
  // and one new copy of `image` serves its port; that copy, or none.
  static std::optional<pid_t> restarted(Running& r, const std::string& image) {
    const pid_t first = r.process->pid();
    EXPECT_TRUE(r.process->wait(10s).has_value()) << "ended by its helper";
    if (!test::eventually([&] { return running("lumivista-restarter.exe").empty(); }, 20s)) return std::nullopt;
    if (!test::wait_until_accepting(r.port, 20s)) return std::nullopt;
    // A child the new copy spawns (the settings page's opener) carries its
    // name until it runs its own program: the copies are counted once they
    // stay as they are.
    auto only = test::the_only_copy(image, 10s);
    EXPECT_TRUE(only) << running(image).size() << " copies";
    if (!only) return std::nullopt;
    EXPECT_NE(*only, first);
    return only;
  }
  static void kill_all(const std::string& image) {
    for (pid_t pid : running(image)) EXPECT_TRUE(test::end_by_force(pid));
  }
  fs::path locks() const { return data_root / "LumiVista" / "locks"; }

  test::TempDir tmp{"lv-one-copy"}, data_root{"lv-one-copy-data"};
  web_admin::test::StubBin bin;
};

// Three taps on restart in the display program's web administration: one
// display program is left, the one that serves the port.
TEST_F(OneCopy, ThreeRestartRequestsLeaveOneDisplayTheOneThatListens) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Running display = start(kDisplayExe);
    for (int tap = 0; tap < 3; ++tap) EXPECT_EQ(post(display, "/api/restart").status, 200);
    auto left = restarted(display, kDisplayExe);
    ASSERT_TRUE(left);
    auto listeners = platform::find_port_listeners(static_cast<uint16_t>(display.port));
    ASSERT_TRUE(listeners);
    EXPECT_EQ(*listeners, std::vector<pid_t>{*left});
    ASSERT_TRUE(test::end_by_force(*left));
  }
}

// The operator's printer choice saved twice at once: one printer service on
// the queue afterwards, the one the second restart started.
TEST_F(OneCopy, TwoPrinterChoicesAtOnceLeaveOnePrinterService) {
  Running display = start(kDisplayExe);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const size_t before = bin.starts(kPrinterExe).size();
    auto choose = [&](const char* name) {
      return std::async(std::launch::async, [&, name] {
        return post(display, "/api/operator/set-printer", fmt::format(R"({{"printer_name":"{}"}})", name)).body;
      });
    };
    auto one = choose("A");
    auto two = choose("B");
    EXPECT_EQ(one.get(), R"({"ok":true})");
    EXPECT_EQ(two.get(), R"({"ok":true})");
    // Once both restarts are over (longer than the pause before a start,
    // one copy stays the only one), it is one that started after them.
    ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, before + 1));
    auto left = test::the_only_copy(kPrinterExe, 10s, 1s);
    ASSERT_TRUE(left) << display.process->output();
    // A copy records its start once it holds its lock: on a loaded machine
    // that may come a moment after it is seen running.
    auto started_after = [&] {
      const auto starts = bin.starts(kPrinterExe);
      return std::find(starts.begin() + static_cast<long>(before), starts.end(), *left) != starts.end();
    };
    EXPECT_TRUE(test::eventually(started_after, 5s))
        << *left << " did not start after the choices; starts: " << testing::PrintToString(bin.starts(kPrinterExe))
        << ", " << before << " before them\n"
        << display.process->output();
  }
}

// The administration service keeps the printer service; the display
// program's printer choice replaces it all the same, at once.
TEST_F(OneCopy, APrinterChoiceBesideTheAdministrationServiceLeavesAPrinterServiceRunning) {
  Running admin = start(kAdminExe);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t old = bin.starts(kPrinterExe).at(0);
  Running display = start(kDisplayExe, {"--no-backend"});
  EXPECT_EQ(post(display, "/api/operator/set-printer", R"({"printer_name":"P"})").body, R"({"ok":true})");
  EXPECT_TRUE(test::eventually(
      [&] {
        auto now = running(kPrinterExe);
        return now.size() == 1 && now.front() != old;
      },
      5s))
      << display.process->output();
}

// The display program and the administration service started a moment
// apart: one printer service and one fetcher between them.
TEST_F(OneCopy, TheDisplayAndTheServiceStartedTogetherStartOneOfEach) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A few milliseconds apart, one more each round: the rounds sweep the
    // moments at which each looks for a running copy.
    Running display = start(kDisplayExe, {}, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    Running admin = start(kAdminExe, {}, false);
    // The service has done its first start before it serves; the display
    // program says so after its start of the fetcher, the second one.
    ASSERT_TRUE(test::wait_until_accepting(admin.port, 20s)) << admin.process->output();
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::string out = display.process->output();
          return out.find("fetcher 독립 실행 시작") != std::string::npos ||
                 out.find("fetcher 이미 실행 중") != std::string::npos;
        },
        20s))
        << display.process->output();
    EXPECT_EQ(running(kPrinterExe).size(), 1u) << display.process->output() << admin.process->output();
    EXPECT_EQ(running(kFetcherExe).size(), 1u) << display.process->output() << admin.process->output();
    display.process.reset();
    admin.process.reset();
    bin.end_all();
  }
}

// A pause tapped (in the administration service beside it) while the
// display program's restart waits its pause: the helper starts no display
// program while the pause marker is there. The administration service's own
// restart is not held back by it.
TEST_F(OneCopy, APauseTappedDuringARestartsPauseLeavesTheDisplayProgramNotRunning) {
  Running admin = start(kAdminExe);
  Running display = start(kDisplayExe, {"--no-backend"}, true, {{"LUMIVISTA_RESTART_PAUSE_MS", "3000"}});
  EXPECT_EQ(post(display, "/api/restart").status, 200);
  EXPECT_TRUE(display.process->wait(10s).has_value()) << "ended by its helper";
  EXPECT_EQ(nlohmann::json::parse(post(admin, "/api/display/pause").body)["paused"], true);
  ASSERT_TRUE(test::eventually([&] { return running("lumivista-restarter.exe").empty(); }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(kDisplayExe).empty());
  EXPECT_TRUE(fs::exists(bin / "launcher.pause"));

  EXPECT_EQ(post(admin, "/api/restart").status, 200);
  EXPECT_TRUE(restarted(admin, kAdminExe));
  kill_all(kAdminExe);
}

// A FIFO at a program's lock path (a tool's leftover) blocks no starter:
// the administration service serves with one printer service and one
// fetcher, a second service ends at its lock, and the launcher starts the
// display program about as soon as it does without the FIFO, a second one
// ending at its lock.
TEST_F(OneCopy, AFifoAtALockPathBlocksNoStarterAndLeavesOneCopy) {
  auto fifo_at = [&](const std::string& image) {
    fs::create_directories(locks());
    std::error_code ec;
    fs::remove(locks() / (image + ".lock"), ec);
    ASSERT_EQ(::mkfifo((locks() / (image + ".lock")).c_str(), 0600), 0);
  };
  for (const auto& image : {kPrinterExe, kFetcherExe, kAdminExe}) {
    SCOPED_TRACE(image);
    fifo_at(image);
    Running admin = start(kAdminExe);
    EXPECT_TRUE(test::eventually([&] { return running(kPrinterExe).size() == 1 && running(kFetcherExe).size() == 1; },
                                 10s))
        << admin.process->output();
    Running second = start(kAdminExe, {}, false);
    EXPECT_EQ(second.process->wait(10s), 0) << second.process->output();
    EXPECT_EQ(running(kAdminExe).size(), 1u);
    admin.process.reset();
    bin.end_all();
  }

  const std::string launcher = "lumivista-launcher.exe";
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / launcher, bin / launcher);
  // The time from the launcher's start until its display program serves.
  auto serving_after = [&](std::chrono::milliseconds deadline) -> std::optional<std::chrono::milliseconds> {
    const auto t0 = std::chrono::steady_clock::now();
    Running run = start(launcher, {}, false);
    const bool serves = test::wait_until_accepting(run.port, deadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (serves) {
      Running second = start(kDisplayExe, {"--no-backend"}, false);
      EXPECT_EQ(second.process->wait(10s), 0) << second.process->output();
      EXPECT_EQ(running(kDisplayExe).size(), 1u);
    }
    run.process.reset();
    kill_all(kDisplayExe);
    bin.end_all();
    if (!serves) return std::nullopt;
    return took;
  };
  auto normal = serving_after(30s);
  ASSERT_TRUE(normal);
  fifo_at(kDisplayExe);
  EXPECT_TRUE(serving_after(*normal + 5s)) << "normally " << normal->count() << " ms";
}

}  // namespace
}  // namespace lumivista::display
