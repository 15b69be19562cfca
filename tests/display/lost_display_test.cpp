// The real display program loses its X server: it says so, writes its closing
// line and ends with exit code 0, as after any failure of its window, instead
// of Xlib's exit(1) (or a crash in the destructors that exit runs).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DisplayProgram, ALostDisplayIsLoggedAndEndsWithCodeZero) {
  if (!test::have_programs({"Xvfb"})) GTEST_SKIP() << "Xvfb is needed";
  test::TempDir tmp("lv-display-lost");
  fs::create_directories(tmp / "pd" / "LumiVista");
  test::write_file(tmp / "config.toml", test::display_config_toml(test::free_port(), "http://127.0.0.1:9"));
  auto x = std::make_unique<test::Xvfb>(tmp.path(), "600x1000x24");
  ASSERT_TRUE(x->running());
  test::ChildProcess display({(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").string(), "--windowed",
                              "--no-backend"},
                             {{"DISPLAY", x->display()},
                              {"ProgramData", (tmp / "pd").string()},
                              {"NO_COLOR", "1"},
                              {"https_proxy", fmt::format("http://127.0.0.1:{}", test::free_port())},
                              {"http_proxy", fmt::format("http://127.0.0.1:{}", test::free_port())}},
                             tmp.path(), tmp / "display.log");
  ASSERT_TRUE(display.started());
  ASSERT_TRUE(display.wait_for_output("갤러리: 0 개 앨범 이미지 로드", 30s)) << display.output();
  x.reset();  // the X server ends
  auto code = display.wait(30s);
  ASSERT_TRUE(code.has_value()) << display.output();
  EXPECT_EQ(*code, 0) << display.output();
  std::string log = display.output();
  auto lost = log.find(fmt::format("키오스크 앱 오류: X 디스플레이 연결 끊김 ("));
  EXPECT_NE(lost, std::string::npos) << log;
  EXPECT_NE(log.find("display 종료 (backend는 계속 실행)", lost), std::string::npos) << log;
}

}  // namespace
}  // namespace lumivista::display
