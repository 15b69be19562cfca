// The launcher's command line: what parses into what, and the exit statuses
// of help and of usage errors.
#include <gtest/gtest.h>

#include <sstream>

#include "launcher/cli.hpp"

namespace lumivista::launcher {
namespace {

// Runs the launcher's argument parser in process and checks its two outcomes: an Args to act on,
// or an int exit status when the command line ends the program there. The tests reach it through
// this helper, which puts a program name in front, as in main's own list, and catches both streams
// in strings. Text of a stream the caller gave no pointer for is dropped.
std::variant<Args, int> parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  args.insert(args.begin(), "lumivista-launcher.exe");
  std::ostringstream o, e;
  auto r = parse_args(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return r;
}

// An option's value may follow as the next word or after an equals sign, and install takes its
// options in either order. A password of "-" comes through unchanged, because install itself reads
// standard input.
TEST(LauncherCli, ParsesTheCommandsAndTheTopOptions) {
  struct Case {
    std::vector<std::string> args;
    // Filled by position: the subcommand if there is one, whether --no-backend was given, and the
    // display path if there is one.
    Args want;
  } cases[] = {
      {{}, Args{}},
      {{"--no-backend"}, Args{std::nullopt, true, std::nullopt}},
      {{"--display-path", "d/x.exe"}, Args{std::nullopt, false, "d/x.exe"}},
      {{"--display-path=d/x.exe", "--no-backend"}, Args{std::nullopt, true, "d/x.exe"}},
      {{"install", "--user", "kiosk", "--password", "pw"}, Args{Install{"kiosk", "pw"}, false, std::nullopt}},
      {{"install", "--password", "-", "--user", "kiosk"}, Args{Install{"kiosk", "-"}, false, std::nullopt}},
      {{"uninstall"}, Args{Uninstall{}, false, std::nullopt}},
      {{"pause"}, Args{Pause{}, false, std::nullopt}},
      {{"--no-backend", "pause"}, Args{Pause{}, true, std::nullopt}},
      {{"resume"}, Args{Resume{}, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // Stops the test before std::get, which throws if the parser answered with an exit status.
    ASSERT_TRUE(std::holds_alternative<Args>(got)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Args>(got), c.want) << ::testing::PrintToString(c.args);
  }
}

// Top options must come before the subcommand: "--no-backend pause" parses, "pause --no-backend"
// is a usage error.
TEST(LauncherCli, UsageErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"pause", "--no-backend"}, 2},
      {{"install", "--user", "kiosk"}, 2},
      {{"install", "--password", "pw"}, 2},
      {{"install", "--user"}, 2},
      {{"frobnicate"}, 2},
      {{"--verbose"}, 2},
      {{"-n"}, 2},
      {{"pause", "resume"}, 2},
      {{"resume", "--display-path", "x"}, 2},
      {{"--display-path"}, 2},
      {{"--version"}, 2},
      {{"help", "nothing"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"help"}, 0},
      {{"help", "install"}, 0},
      {{"install", "--help"}, 0},
      {{"pause", "-h"}, 0},
  };
  for (const auto& c : cases) {
    std::string out, err;
    auto got = parse(c.args, &out, &err);
    ASSERT_TRUE(std::holds_alternative<int>(got)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<int>(got), c.code) << ::testing::PrintToString(c.args);
    if (c.code == 0) {
      EXPECT_NE(out, "") << ::testing::PrintToString(c.args);
      EXPECT_EQ(err, "") << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(out, "") << ::testing::PrintToString(c.args);
      EXPECT_NE(err.find("lumivista-launcher"), std::string::npos) << err;  // the usage text
    }
  }
}

TEST(LauncherCli, HelpShowsTheCommandsInOrderWithTheirTexts) {
  std::string out;
  parse({"--help"}, &out);
  EXPECT_NE(out.find("LumiVista 키오스크 런처"), std::string::npos) << out;
  EXPECT_NE(out.find("DISPLAY_PATH"), std::string::npos) << out;
  EXPECT_NE(out.find("display에 --no-backend 전달"), std::string::npos) << out;
  // Searching on from the last match makes the order count. The two spaces in front keep "
  // install " from matching inside "  uninstall ".
  size_t at = 0;
  for (const char* sub : {"install", "uninstall", "pause", "resume", "help"}) {
    size_t found = out.find(std::string("  ") + sub + " ", at);
    ASSERT_NE(found, std::string::npos) << sub << "\n" << out;
    at = found;
  }
  // parse assigns to the string, so the program's help is gone from it and only install's is
  // searched.
  parse({"help", "install"}, &out);
  EXPECT_NE(out.find("자동 로그인 사용자명"), std::string::npos) << out;
  EXPECT_NE(out.find("PASSWORD"), std::string::npos) << out;

  // `help` shows what the options show: alone the program's help, with a
  // topic that subcommand's, not the help subcommand's own.
  struct Case {
    std::vector<std::string> help, options;
  } same[] = {{{"help"}, {"--help"}}, {{"help", "install"}, {"install", "--help"}}, {{"help", "pause"}, {"pause", "-h"}}};
  for (const auto& c : same) {
    std::string by_help, by_option;
    parse(c.help, &by_help);
    parse(c.options, &by_option);
    // Two empty texts would pass too; the exit status test rules that out by requiring output from
    // the option forms.
    EXPECT_EQ(by_help, by_option) << ::testing::PrintToString(c.help);
  }
}

}  // namespace
}  // namespace lumivista::launcher
