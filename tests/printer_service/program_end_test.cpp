// lumivista-printer.exe ended by SIGTERM at moments spread over its first
// second, each round on a data folder of its own: it ends with its code
// whatever it is doing then (making its profiles, starting its workers).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/program_ends.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;

// SIGTERM before the service takes it ends it as the signal does; after,
// the service ends in order with 0.
TEST(PrinterServiceEnds, SigtermOverItsFirstSecondEndsItWithItsCode) {
  test::TempDir tmp{"lv-printer-ends"};
  test::EndPlan plan;
  plan.start = [&](int round) {
    const fs::path folder = tmp / fmt::format("round-{}", round);
    fs::create_directories(folder);
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::string(LUMIVISTA_BIN_DIR) + "/lumivista-printer.exe"},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", (folder / "pd").string()},
                                                         {"LUMIVISTA_SERIAL_DIR", (folder / "serial").string()},
                                                         {"NO_COLOR", "1"}},
        folder, folder / "out.txt");
  };
  auto ended = test::end_over_first_second(plan);
  EXPECT_EQ(test::unexpected_ends(ended, {0, test::by_signal(SIGTERM)}), "");
}

}  // namespace
}  // namespace lumivista
