// lumivista-fetcher.exe ended by SIGTERM at moments spread over its first
// second, each round on a data folder of its own, its push-print server
// refusing every connection: it ends as SIGTERM ends it (it does not take
// the signal), whatever it is doing then.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/config.hpp"
#include "support/child_process.hpp"
#include "support/program_ends.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;

TEST(FetcherEnds, SigtermOverItsFirstSecondEndsItAsTheSignalDoes) {
  test::TempDir tmp{"lv-fetcher-ends"};
  Config config;
  PushPrintConfig push;
  push.server_url = "http://127.0.0.1:9";
  push.device_id = "kiosk-7";
  push.poll_interval_secs = 1;
  config.push_print = push;
  config.central = CentralConfig{"http://127.0.0.1:9"};
  ASSERT_TRUE(Config::save(config, tmp / "config.toml"));
  test::EndPlan plan;
  plan.start = [&](int round) {
    const fs::path folder = tmp / fmt::format("round-{}", round);
    fs::create_directories(folder);
    fs::copy_file(tmp / "config.toml", folder / "config.toml");
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/lumivista-fetcher.exe"},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", (folder / "pd").string()},
                                                         {"NO_COLOR", "1"}},
        folder, folder / "out.txt");
  };
  auto ended = test::end_over_first_second(plan);
  EXPECT_EQ(test::unexpected_ends(ended, {test::by_signal(SIGTERM)}), "");
}

}  // namespace
}  // namespace lumivista
