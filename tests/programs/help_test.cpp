// Every program answers --help and -h with its usage and exit status 0
// before it reads a file or starts anything: run from an empty folder with
// ProgramData on another empty folder, both stay empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/help.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

struct Outcome {
  std::optional<int> exit_code;
  std::string output;
  bool folders_untouched = false;
};

Outcome run_in_empty_folders(std::vector<std::string> argv) {
  test::TempDir work("lv-help-cwd"), data("lv-help-data"), logs("lv-help-log");
  test::ChildProcess child(std::move(argv), {{"ProgramData", data.path().string()}, {"TMPDIR", data.path().string()}},
                           work.path(), logs / "out.txt");
  Outcome run;
  run.exit_code = child.wait(60s);
  run.output = child.output();
  run.folders_untouched = is_empty_folder(work.path()) && is_empty_folder(data.path());
  return run;
}

TEST(ProgramHelp, EveryProgramAnswersHelpAndDashHWithItsUsageAndTouchesNothing) {
  const char* programs[] = {"lumivista-admin.exe",    "lumivista-display.exe",   "lumivista-fetcher.exe",
                            "lumivista-printer.exe",  "lumivista-splash.exe",    "lumivista-webview.exe",
                            "lumivista-setpin.exe",   "lumivista-restarter.exe", "lumivista-printhost.exe",
                            "lumivista-webadmin-host.exe", "lumivista-capture-sink"};
  for (const char* program : programs) {
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(program) + " " + flag);
      // After another argument too: the flag counts wherever it stands.
      Outcome run = run_in_empty_folders({fs::path(LUMIVISTA_BIN_DIR) / program, "--windowed", flag});
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_TRUE(run.output.starts_with(std::string("Usage: ") + program)) << run.output;
      EXPECT_TRUE(run.folders_untouched);
    }
  }
}

TEST(ProgramHelp, TheWebViewTakesHelpAfterUrlAsTheAddress) {
  // "--help" is the address here, which is no http page: the program starts
  // for real and refuses it.
  Outcome run = run_in_empty_folders({fs::path(LUMIVISTA_BIN_DIR) / "lumivista-webview.exe", "--url", "--help"});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("URL이 http/https 가 아닙니다: --help"), std::string::npos) << run.output;
}

TEST(ProgramHelp, OnlyTheWholeArgumentAsksAndNeverTheProgramPathOrAValue) {
  struct Case {
    std::vector<const char*> argv;
    bool asks;
  };
  const Case cases[] = {
      {{"p", "--help"}, true},       {{"p", "-h"}, true},           {{"p", "--windowed", "-h"}, true},
      {{"--help"}, false},           {{"p", "--helpme"}, false},    {{"p", "-help"}, false},
      {{"p", "--help=1"}, false},    {{"p", "--url", "--help"}, false},
      {{"p", "--url", "x", "-h"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const char* a : c.argv) shown += std::string(a) + " ";
    EXPECT_EQ(help::asks_for_help(static_cast<int>(c.argv.size()), c.argv.data(), {"--url"}), c.asks) << shown;
  }
}

}  // namespace
}  // namespace lumivista
