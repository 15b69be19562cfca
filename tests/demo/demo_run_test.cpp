// scripts/run as a developer starts it, on the programs of this build: the
// operator PIN it prints is the one that logs in, a new data folder gets a
// PIN of its own (never the published 2580), a later start keeps it, and a
// PIN given to the script replaces one set before. Each start ends with
// SIGTERM, which ends every program the script started. A start that cannot
// serve (its data folder in use, a port taken) says so and starts nothing,
// and a start cut off has shown the PIN it stored.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/own_pids.hpp"
#include "support/port_listener.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script's own port for the web administration without a display.
constexpr int kDemoPort = 18099;
const std::string kJson = "Content-Type: application/json\r\n";
// A start on a slow machine or under a sanitizer: a private CUPS daemon, the
// demo pictures and three programs.
constexpr auto kStartDeadline = 60s;

bool write_id_map(const char* path, const std::string& text) {
  std::ofstream out(path);
  return static_cast<bool>(out << text << std::flush);
}

// Puts this process in a network namespace of its own with loopback up: the
// script's fixed port is free there, and nothing the demo sends can leave.
// Without root, a user namespace that maps this user to itself carries it.
// Empty on success, else why it cannot.
std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const int direct_errno = errno;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return fmt::format("unshare(CLONE_NEWNET) failed: {}, and with a user namespace: {}",
                         std::strerror(direct_errno), std::strerror(errno));
    }
    if (!write_id_map("/proc/self/setgroups", "deny") ||
        !write_id_map("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !write_id_map("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
      return "cannot map this user into a user namespace";
    }
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("no socket in the new network namespace: {}", std::strerror(errno));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  const int up_errno = errno;
  ::close(fd);
  return up ? std::string() : fmt::format("cannot bring up loopback: {}", std::strerror(up_errno));
}

// The programs the script starts, by image name; in this test's own PID
// namespace they can only be the script's.
const char* const kDemoPrograms[] = {"lumivista-admin.exe", "lumivista-printer.exe", "lumivista-fetcher.exe",
                                     "lumivista-capture-sink", "cupsd"};

// The names of those that run, one for each process.
std::string demo_programs_running() {
  std::string names;
  for (const char* name : kDemoPrograms) {
    for (pid_t pid : platform::find_processes(name)) names += fmt::format("{} ({}) ", name, pid);
  }
  return names;
}
bool no_demo_program_runs() { return demo_programs_running().empty(); }

// The CUPS daemons: a child a daemon forked bears its name until it has
// turned into the filter it runs, so a cupsd counts only when its parent is
// no cupsd.
std::vector<pid_t> cups_daemons() {
  const std::vector<pid_t> all = platform::find_processes("cupsd");
  std::vector<pid_t> daemons;
  for (pid_t pid : all) {
    if (std::find(all.begin(), all.end(), test::parent_of(pid)) == all.end()) daemons.push_back(pid);
  }
  return daemons;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
    if (std::string why = enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "runs the demo on its fixed port, so only in a network namespace of its own: " << why;
    }
    fs::create_directories(pub / "Desktop");
    // The default browser the administration service opens its page in:
    // records the address only.
    test::write_file(tools / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + (tools / "opened").string() + "'\n");
    fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  }

  // A start that failed midway is still ended by SIGTERM, so the script
  // removes its folder under /tmp and ends its CUPS daemon.
  void TearDown() override {
    if (run && !run->wait(0ms)) {
      run->signal(SIGTERM);
      run->wait(30s);
    }
  }

  // How a start is made: its data folder's parent, a build folder, a display.
  struct Start {
    std::optional<std::string> demo_pin = std::nullopt;
    fs::path program_data = {};  // this test's data_root when empty
    fs::path build = {};         // this build's when empty
    std::optional<std::string> display = std::nullopt;
  };

  // scripts/run as started with `how`.
  std::unique_ptr<test::ChildProcess> launch(const Start& how) {
    const fs::path env = platform::find_program("env").value_or("/usr/bin/env");
    std::vector<std::string> argv = {env.string()};
    if (!how.display) argv.insert(argv.end(), {"-u", "DISPLAY"});
    if (!how.demo_pin) argv.insert(argv.end(), {"-u", "LUMIVISTA_DEMO_PIN"});
    argv.insert(argv.end(), {(fs::path(LUMIVISTA_SOURCE_DIR) / "scripts/run").string(), "--no-build"});
    std::vector<std::pair<std::string, std::string>> vars = {
        {"ProgramData", (how.program_data.empty() ? data_root.path() : how.program_data).string()},
        {"LUMIVISTA_BUILD_DIR", (how.build.empty() ? fs::path(LUMIVISTA_BIN_DIR).parent_path() : how.build).string()},
        {"PUBLIC", pub.path().string()},
        {"PATH", tools.path().string() + ":" + std::getenv("PATH")}};
    if (how.demo_pin) vars.emplace_back("LUMIVISTA_DEMO_PIN", *how.demo_pin);
    if (how.display) vars.emplace_back("DISPLAY", *how.display);
    auto child = std::make_unique<test::ChildProcess>(std::move(argv), std::move(vars), work.path(),
                                                      work / fmt::format("run-{}.out", ++runs));
    EXPECT_TRUE(child->started());
    return child;
  }

  // Starts scripts/run on this test's data folder, with LUMIVISTA_DEMO_PIN
  // when one is given, and waits until its web administration accepts.
  void start(std::optional<std::string> demo_pin = std::nullopt) {
    run = launch({.demo_pin = std::move(demo_pin)});
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(test::wait_until_accepting(kDemoPort, kStartDeadline)) << run->output();
  }

  // A start refused before it stored or started anything: it ends non-zero
  // within 25 s saying `why`, with neither an address nor a PIN.
  void expect_refused(test::ChildProcess& refused, const std::string& why) const {
    auto code = refused.wait(25s);
    ASSERT_TRUE(code.has_value()) << "still running after 25 s\n" << refused.output();
    EXPECT_NE(*code, 0) << refused.output();
    const std::string out = refused.output();
    EXPECT_NE(out.find(why), std::string::npos) << why << "\n" << out;
    EXPECT_EQ(out.find("Operator PIN of the demo"), std::string::npos) << out;
    EXPECT_EQ(out.find("http://localhost"), std::string::npos) << out;
  }

  // What the script said of the PIN: the rest of its line.
  std::string pin_line() const {
    std::smatch m;
    const std::string out = run->output();
    return std::regex_search(out, m, std::regex("Operator PIN of the demo: ([^\n]*)")) ? m[1].str() : "(no line)";
  }
  // The printed PIN: the digits the line begins with.
  std::string printed_pin() const {
    std::smatch m;
    const std::string line = pin_line();
    return std::regex_search(line, m, std::regex("^([0-9]+) ")) ? m[1].str() : "";
  }

  bool logs_in(const std::string& pin) const {
    auto reply = test::raw_http(kDemoPort, "POST", "/api/auth", kJson, nlohmann::json{{"pin", pin}}.dump());
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    return reply.status == 200 && body.is_object() && body.value("ok", false);
  }

  // SIGTERM to the script, which ends everything it started before it ends.
  void stop() {
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(30s), 143) << run->output();
    EXPECT_TRUE(test::eventually(no_demo_program_runs, 5s)) << demo_programs_running() << "\n" << run->output();
  }

  test::TempDir data_root{"lv-demo-data"}, work{"lv-demo-work"}, pub{"lv-demo-public"}, tools{"lv-demo-tools"};
  std::unique_ptr<test::ChildProcess> run;
  int runs = 0;
};

TEST_F(DemoRun, ANewDataFolderGetsARandomPinThatLogsInAndALaterStartKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string pin = printed_pin();
  ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << pin_line();
  EXPECT_NE(pin, "2580");
  EXPECT_FALSE(logs_in("2580"));
  EXPECT_TRUE(logs_in(pin)) << run->output();
  stop();

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(printed_pin(), "") << "a later start prints no PIN it did not set: " << pin_line();
  EXPECT_NE(pin_line().find("the PIN set earlier stays"), std::string::npos) << pin_line();
  EXPECT_NE(pin_line().find("LUMIVISTA_DEMO_PIN="), std::string::npos) << pin_line();
  EXPECT_TRUE(logs_in(pin)) << run->output();
  stop();
}

TEST_F(DemoRun, ASecondStartWithAnotherPinSetsItAndPrintsTheOneThatLogsIn) {
  ASSERT_NO_FATAL_FAILURE(start("1357"));
  EXPECT_EQ(printed_pin(), "1357") << pin_line();
  EXPECT_TRUE(logs_in("1357")) << run->output();
  stop();

  ASSERT_NO_FATAL_FAILURE(start("8642"));
  EXPECT_EQ(printed_pin(), "8642") << pin_line();
  EXPECT_FALSE(logs_in("1357"));
  EXPECT_TRUE(logs_in("8642")) << run->output();
  stop();
}

// A second start on the folder of a demo that runs, and a start on another
// folder while that demo holds the port, both end at once saying why; the
// running demo still answers, and its PIN still logs in.
TEST_F(DemoRun, AStartOnAFolderInUseOrWithItsPortTakenIsRefusedAndTheRunningDemoStillAnswers) {
  ASSERT_NO_FATAL_FAILURE(start("1357"));

  auto same_folder = launch({});
  expect_refused(*same_folder, fmt::format("the data folder {} is in use", (data_root / "LumiVista").string()));
  test::TempDir other{"lv-demo-other"};
  auto other_folder = launch({.program_data = other.path()});
  expect_refused(*other_folder, fmt::format("port {}", kDemoPort));
  EXPECT_FALSE(fs::exists(other / "LumiVista" / "display_settings.json")) << "no PIN stored";

  EXPECT_FALSE(run->wait(0ms)) << run->output();
  EXPECT_TRUE(logs_in("1357")) << run->output();
  stop();
}

// A port the demo needs, held by another program, is refused by its number:
// without a display the administration service's, beside a screen the one
// it takes there (the kiosk's is the other). Nothing is stored or started.
TEST_F(DemoRun, APortItNeedsTakenByAnotherProgramIsRefusedByNumber) {
  struct Case {
    std::optional<std::string> display;
    uint16_t taken;
  };
  for (const Case& c : {Case{std::nullopt, 18099}, Case{":99", 18098}}) {
    SCOPED_TRACE(c.taken);
    test::PortListener holder(c.taken);
    ASSERT_TRUE(holder.listening());
    auto refused = launch({.display = c.display});
    expect_refused(*refused, fmt::format("port {}", c.taken));
    EXPECT_FALSE(fs::exists(data_root / "LumiVista" / "display_settings.json")) << "no PIN stored";
    EXPECT_FALSE(fs::exists(data_root / "LumiVista" / "printers.json"));
    EXPECT_TRUE(no_demo_program_runs()) << demo_programs_running();
  }
}

// A build folder holding this build's programs, but `program`, which is the
// shell script `script`.
void make_build_with(const fs::path& build, const std::string& program, const std::string& script) {
  const fs::path bin = build / "bin";
  fs::create_directories(bin);
  for (const char* name : {"lumivista-admin.exe", "lumivista-printer.exe", "lumivista-fetcher.exe",
                           "lumivista-setpin.exe", "lumivista-capture-sink"}) {
    if (name != program) fs::create_symlink(fs::path(LUMIVISTA_BIN_DIR) / name, bin / name);
  }
  test::write_file(bin / program, "#!/bin/sh\n" + script);
  fs::permissions(bin / program, fs::perms::owner_all);
}

// The script is told to stop (SIGTERM) the moment the PIN of a new data
// folder is stored: it had shown that PIN, which then logs in.
TEST_F(DemoRun, AStartCutOffRightAfterItStoredANewPinHasPrintedIt) {
  // setpin stores the PIN, then signals the script that started it.
  test::TempDir build{"lv-demo-build"};
  make_build_with(build.path(), "lumivista-setpin.exe",
                  fmt::format("'{}' \"$@\"\nstatus=$?\nkill -TERM \"$PPID\"\nexit $status\n",
                              (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-setpin.exe").string()));

  run = launch({.build = build.path()});
  EXPECT_EQ(run->wait(30s), 143) << run->output();
  const std::string pin = printed_pin();
  ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{4}"))) << run->output();
  EXPECT_TRUE(no_demo_program_runs()) << demo_programs_running();

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(pin_line().find("the PIN set earlier stays"), std::string::npos) << pin_line();
  EXPECT_TRUE(logs_in(pin)) << run->output();
  stop();
}

// An administration service that ends by itself (as it does when it finds
// its port taken and its prompt is declined) ends the demo as a failure: the
// script says so, gives no address, and ends what it started.
TEST_F(DemoRun, AnAdministrationServiceEndingByItselfEndsTheDemoAsAFailure) {
  test::TempDir build{"lv-demo-build"};
  make_build_with(build.path(), "lumivista-admin.exe", "echo '[admin] 사용자가 취소 — 종료'\nexit 0\n");
  run = launch({.demo_pin = "1357", .build = build.path()});
  auto code = run->wait(kStartDeadline);
  ASSERT_TRUE(code.has_value()) << run->output();
  EXPECT_EQ(*code, 1) << run->output();
  EXPECT_NE(run->output().find("the administration service (lumivista-admin.exe) ended on its own (exit status 0)"),
            std::string::npos)
      << run->output();
  EXPECT_EQ(run->output().find("http://localhost"), std::string::npos) << run->output();
  EXPECT_TRUE(test::eventually(no_demo_program_runs, 5s)) << demo_programs_running() << "\n" << run->output();
}

// A run killed outright (SIGKILL) cannot end its programs: a later start on
// its folder ends them, its CUPS daemon included, and serves in their place.
TEST_F(DemoRun, ALaterStartEndsWhatAKilledRunLeftOnItsFolder) {
  ASSERT_NO_FATAL_FAILURE(start("1357"));
  run->signal(SIGKILL);
  ASSERT_EQ(run->wait(10s), 128 + SIGKILL);
  ASSERT_FALSE(platform::find_processes("lumivista-admin.exe").empty()) << "the killed run's programs run on";
  // The run's own folder under /tmp, where its CUPS daemon's configuration lies.
  const std::vector<pid_t> cups = cups_daemons();
  ASSERT_EQ(cups.size(), 1u);
  const std::string cmdline = test::read_file(fmt::format("/proc/{}/cmdline", cups[0]));
  std::smatch conf;
  ASSERT_TRUE(std::regex_search(cmdline, conf, std::regex("([^\\0]+)/cups/etc/cupsd\\.conf"))) << cmdline;
  const fs::path services = conf[1].str();
  ASSERT_TRUE(fs::is_directory(services)) << services;

  run = launch({.demo_pin = "8642"});
  // Its own administration service, once what was left has gone: the CUPS
  // daemon goes last, after the programs that print through it.
  ASSERT_TRUE(test::eventually([&] { return !platform::process_running(cups[0]); }, kStartDeadline))
      << run->output();
  ASSERT_TRUE(test::wait_until_accepting(kDemoPort, kStartDeadline)) << run->output();
  EXPECT_NE(run->output().find("a run on this data folder was killed"), std::string::npos) << run->output();
  EXPECT_FALSE(fs::exists(services));
  EXPECT_TRUE(logs_in("8642")) << run->output();
  stop();
}

}  // namespace
}  // namespace lumivista
