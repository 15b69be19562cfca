// lumivista-launcher.exe in run mode ended by SIGTERM at moments spread over
// its first second, each round in a launcher folder of its own with stand-in
// programs: it ends as SIGTERM ends it (it does not take the signal).
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <filesystem>

#include "launcher/run_mode_fixture.hpp"
#include "platform/winlogon.hpp"
#include "support/child_process.hpp"
#include "support/program_ends.hpp"

namespace lumivista::launcher {
namespace {

namespace fs = std::filesystem;

TEST(LauncherEnds, SigtermOverItsFirstSecondEndsItAsTheSignalDoes) {
  std::array<test::LauncherFolder, 10> folders;
  for (auto& f : folders) {
    f.add_program("lumivista-updater.exe", 0, 0);
    f.add_program("lumivista-display.exe", 600000, 0);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-launcher.exe", f.dir() / "lumivista-launcher.exe");
  }
  lumivista::test::EndPlan plan;
  plan.start = [&](int round) {
    const test::LauncherFolder& f = folders[static_cast<size_t>(round)];
    return std::make_unique<lumivista::test::ChildProcess>(
        std::vector<std::string>{(f.dir() / "lumivista-launcher.exe").string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ""},
                                                         {platform::kWinlogonStoreVariable, f.store().string()}},
        f.dir(), f.dir().parent_path() / "out.txt");
  };
  auto ended = lumivista::test::end_over_first_second(plan);
  EXPECT_EQ(lumivista::test::unexpected_ends(ended, {lumivista::test::by_signal(SIGTERM)}), "");
}

}  // namespace
}  // namespace lumivista::launcher
