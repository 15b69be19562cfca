// lumivista-display.exe ends with its code whatever its threads (the web
// administration, the device registration, the kiosk's loaders) are doing:
// in display mode WebView without a web view beside it, right after its
// start; and with its kiosk window, ended by SIGTERM or by closing the
// window at moments spread over its first second.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "config/display_settings.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/program_ends.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr int kAtOnce = 5;

// A program folder holding the display program alone (no web view beside it).
class DisplayEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe", display_exe());
  }

  fs::path display_exe() const { return bin / "lumivista-display.exe"; }

  // A start on a data folder, working folder and admin port of its own.
  std::unique_ptr<test::ChildProcess> start(const fs::path& folder, std::vector<std::string> args, Env env) {
    const fs::path work = folder / "work";
    fs::create_directories(work);
    test::write_file(work / "config.toml", test::display_config_toml(test::free_port(), "http://127.0.0.1:9"));
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    args.insert(args.begin(), display_exe().string());
    env.insert(env.end(), {{"ProgramData", (folder / "pd").string()},
                           {"NO_COLOR", "1"},
                           {"http_proxy", closed},
                           {"https_proxy", closed}});
    return std::make_unique<test::ChildProcess>(std::move(args), std::move(env), work, folder / "out.txt");
  }

  test::TempDir tmp{"lv-display-ends"};
  fs::path bin = tmp / "bin";
};

// Twenty starts in display mode WebView: each says the web view is missing
// and ends with 0, its web administration and registration still starting.
TEST_F(DisplayEnds, WebViewModeWithoutAWebViewEndsWithZeroAfterSayingSo) {
  const std::string said = fmt::format("ERROR lumivista::gui::webview_watchdog: lumivista-webview.exe 없음: {}",
                                       (bin / "lumivista-webview.exe").string());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const fs::path folder = tmp / fmt::format("run-{}", run);
    {
      test::ScopedEnv program_data("ProgramData", (folder / "pd").c_str());
      ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) {
        s.display_mode = DisplayMode::WebView;
        s.webview_url = "http://127.0.0.1:9/";
      }));
    }
    auto display = start(folder, {"--no-backend"}, {{"DISPLAY", ""}});
    auto code = display->wait(20s);
    EXPECT_EQ(test::end_text(code), "exit code 0") << display->output();
    EXPECT_NE(display->output().find(said), std::string::npos) << display->output();
  }
}

// The kiosk window under Xvfb, one X server per round running at once.
class KioskDisplayEnds : public DisplayEnds {
 protected:
  void SetUp() override {
    if (!test::have_programs({"Xvfb"})) GTEST_SKIP() << "Xvfb is needed";
    DisplayEnds::SetUp();
    for (int i = 0; i < kAtOnce; ++i) {
      fs::create_directories(tmp / fmt::format("x-{}", i));
      screens[i] = std::make_unique<test::Xvfb>(tmp / fmt::format("x-{}", i), "600x1000x24");
      ASSERT_TRUE(screens[i]->running());
    }
  }

  test::EndPlan plan() {
    test::EndPlan p;
    p.at_once = kAtOnce;
    p.start = [this](int round) {
      return start(tmp / fmt::format("round-{}", round), {"--windowed", "--no-backend"},
                   {{"DISPLAY", screens[round % kAtOnce]->display()}});
    };
    return p;
  }

  std::array<std::unique_ptr<test::Xvfb>, kAtOnce> screens;
};

// SIGTERM before the window is set up ends the program as the signal does;
// once it is, the window closes and the program ends with 0.
TEST_F(KioskDisplayEnds, SigtermOverItsFirstSecondEndsItWithItsCode) {
  auto ended = test::end_over_first_second(plan());
  EXPECT_EQ(test::unexpected_ends(ended, {0, test::by_signal(SIGTERM)}), "");
}

// The window closed as soon as it is there, or at its moment if later.
TEST_F(KioskDisplayEnds, ClosingTheWindowEndsItWithZero) {
  auto p = plan();
  p.end = [this](test::ChildProcess&, int round) {
    if (auto window = test::wait_for_window(screens[round % kAtOnce]->display(), "LumiVista Kiosk", 30s)) {
      test::request_close(screens[round % kAtOnce]->display(), window->id);
    }
  };
  auto ended = test::end_over_first_second(p);
  EXPECT_EQ(test::unexpected_ends(ended, {0}), "");
}

}  // namespace
}  // namespace lumivista::display
