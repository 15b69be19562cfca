// lumivista-admin.exe ends with its code whatever its threads (watchdog,
// device setup, registration, web administration, settings page, display
// mode watch) are doing: ended by SIGTERM or by the operator's exit at
// moments spread over its first second, each round with stub siblings on a
// data folder and port of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "admin/program_copies.hpp"
#include "config/operator_pin.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/program_ends.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPin = "2468";

class AdminEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* sibling : {"lumivista-printer.exe", "lumivista-fetcher.exe"}) bin.add(sibling);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-admin.exe", bin / "lumivista-admin.exe");
    // The default browser the service hands its settings page to: none.
    test::write_file(tmp / "tools" / "xdg-open", "#!/bin/sh\n");
    fs::permissions(tmp / "tools" / "xdg-open", fs::perms::owner_all);
    for (int round = 0; round < 10; ++round) {
      ports.push_back(test::free_port());
      fs::create_directories(folder(round) / "work");
      fs::create_directories(folder(round) / "Desktop");
      test::write_file(folder(round) / "work" / "config.toml",
                       test::display_config_toml(ports[round], "http://127.0.0.1:9"));
      test::ScopedEnv program_data("ProgramData", (folder(round) / "pd").c_str());
      ASSERT_TRUE(set_operator_pin(kPin));
    }
  }

  fs::path folder(int round) const { return tmp / fmt::format("round-{}", round); }

  test::EndPlan plan() {
    test::EndPlan p;
    p.start = [this](int round) {
      const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
      return std::make_unique<test::ChildProcess>(
          std::vector<std::string>{(bin / "lumivista-admin.exe").string()},
          std::vector<std::pair<std::string, std::string>>{
              {"ProgramData", (folder(round) / "pd").string()},
              {"PUBLIC", folder(round).string()},
              {"PATH", (tmp / "tools").string() + ":" + std::getenv("PATH")},
              {"NO_COLOR", "1"},
              {"http_proxy", closed},
              {"https_proxy", closed},
              {"LUMIVISTA_ADMIN_WATCHDOG_MS", "100"},
              {"LUMIVISTA_ADMIN_SETUP_POLL_MS", "100"}},
          folder(round) / "work", folder(round) / "out.txt");
    };
    return p;
  }

  test::TempDir tmp{"lv-admin-ends"};
  web_admin::test::StubBin bin;
  std::vector<int> ports;
};

// SIGTERM before the service takes it ends it as the signal does; after,
// the service ends with 0.
TEST_F(AdminEnds, SigtermOverItsFirstSecondEndsItWithItsCode) {
  auto ended = test::end_over_first_second(plan());
  EXPECT_EQ(test::unexpected_ends(ended, {0, test::by_signal(SIGTERM)}), "");
}

// The operator's exit, as soon as the service answers, or at its moment if
// later: answered, then the end with 0.
TEST_F(AdminEnds, TheOperatorsExitEndsItWithZero) {
  auto p = plan();
  p.end = [this](test::ChildProcess&, int round) {
    if (!test::wait_until_accepting(ports[round], 20s)) return;
    auto answer = test::raw_http(ports[round], "POST", "/api/system/exit-app", test::operator_headers(ports[round], kPin));
    EXPECT_EQ(answer.body, R"({"ok":true})") << "round " << round;
  };
  auto ended = test::end_over_first_second(p);
  EXPECT_EQ(test::unexpected_ends(ended, {0}), "");
}

}  // namespace
}  // namespace lumivista::admin
