// A program's log lines carry colour codes only for a person at a terminal:
// written to a file they are plain, on a terminal (a pty) each level has its
// colour, and NO_COLOR turns them off there too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/pty_pair.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The web view refuses an address that is no http page with one error line
// and ends, before it opens anything.
const std::string kRefused = "URL이 http/https 가 아닙니다: ftp://x";

TEST(ProgramLog, ColoursItsLevelsOnlyOnATerminal) {
  test::TempDir dir("lv-log-colour");
  const std::vector<std::string> argv{(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-webview.exe").string(), "--url",
                                      "ftp://x"};
  auto env = [&](const char* no_color) {
    return std::vector<std::pair<std::string, std::string>>{{"NO_COLOR", no_color},
                                                            {"ProgramData", (dir / "pd").string()}};
  };
  {
    SCOPED_TRACE("a file");
    test::ChildProcess run(argv, env(""), dir.path(), dir / "out.txt");
    EXPECT_EQ(run.wait(60s), 1) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find(" ERROR lumivista"), std::string::npos) << out;
    EXPECT_NE(out.find(kRefused), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
  for (const char* no_color : {"", "1"}) {
    SCOPED_TRACE(std::string("a terminal, NO_COLOR=") + no_color);
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error();
    test::ChildProcess run(argv, env(no_color), dir.path(), pty.slave_path());
    EXPECT_EQ(run.wait(60s), 1);
    ASSERT_TRUE(pty.wait_until([](const std::string& got) { return got.find(kRefused) != std::string::npos; }, 10s))
        << pty.received();
    const std::string out = pty.received();
    EXPECT_EQ(out.find("\x1b[31mERROR\x1b[0m") != std::string::npos, *no_color == '\0') << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, *no_color == '\0') << out;
  }
}

}  // namespace
}  // namespace lumivista
