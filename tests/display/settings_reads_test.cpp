// The real display program (its kiosk window under a private Xvfb, no
// backends) reading display_settings.json on every frame: a file it cannot
// parse is warned of once, not on every frame, while it is still read as
// often; once mended, the next frames take it, and the mending is said once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "config/display_settings.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/process_stats.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kParseWarning = "설정 파싱 실패";
constexpr const char* kMended = "설정 파일 다시 읽음 — 파일 설정 사용";
// The kiosk screen's frames start a sync once a second of a store is set.
constexpr const char* kSyncStarted = "자동 앨범 동기화 시작: location=store-1";

size_t count_of(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A settings file of store-1 with a sync every second, `mode` as given (one
// this version cannot read makes the whole file unreadable to it), and a
// long note, so that each read of the file shows in what the program reads.
std::string settings_text(std::string_view mode) {
  return fmt::format(R"({{"mode":"{}","album_code":"","layout":"Single","location":"store-1","pin_hash":"",)"
                     R"("api_key":"","rotation":"Portrait","slideshow_interval_secs":5,"sync_interval_secs":1,)"
                     R"("device_id":"","notes":"{}"}})",
                     mode, std::string(64 * 1024, 'n'));
}

class DisplaySettingsReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_programs({"Xvfb"})) GTEST_SKIP() << "Xvfb is needed";
    fs::create_directories(settings_file().parent_path());
    test::write_file(tmp / "config.toml", test::display_config_toml(test::free_port(), "http://127.0.0.1:9"));
  }

  fs::path settings_file() const { return program_data / "LumiVista" / "display_settings.json"; }

  // The program with its window mapped.
  void start_display() {
    x = std::make_unique<test::Xvfb>(tmp.path(), "600x1000x24");
    ASSERT_TRUE(x->running());
    // The push-registration service is built in: its proxy is a closed
    // loopback port, so nothing leaves the machine.
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    display = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").string(), "--windowed",
                                 "--no-backend"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", x->display()},
                                                         {"ProgramData", program_data.string()},
                                                         {"NO_COLOR", "1"},
                                                         {"https_proxy", closed},
                                                         {"http_proxy", closed}},
        tmp.path(), tmp / "display.log");
    ASSERT_TRUE(display->started());
    ASSERT_TRUE(test::wait_for_window(x->display(), "LumiVista Kiosk", 60s)) << display->output();
  }

  test::TempDir tmp{"lv-display-settings"};
  fs::path program_data = tmp / "pd";
  std::unique_ptr<test::Xvfb> x;
  std::unique_ptr<test::ChildProcess> display;
};

TEST_F(DisplaySettingsReads, AnUnreadableFileIsWarnedOfOnceWhileReadEveryFrameAndTakenOnceMended) {
  const std::string unreadable = settings_text("Gallery3D");
  test::write_file(settings_file(), unreadable);
  ASSERT_NO_FATAL_FAILURE(start_display());
  const uint64_t read_before = test::bytes_read(display->pid());
  std::this_thread::sleep_for(10s);
  const uint64_t read = test::bytes_read(display->pid()) - read_before;
  std::string out = display->output();
  const size_t warnings = count_of(out, kParseWarning);
  EXPECT_GE(warnings, 1u) << out;
  EXPECT_LE(warnings, 3u) << out;
  // Frames come ten a second on an idle slideshow; a tenth of them is
  // plenty on a loaded machine, and shows the file was not read once and kept.
  EXPECT_GE(read, 10 * unreadable.size()) << read << " bytes read in 10 s";
  // The id the registration made could not be stored, so none was registered.
  EXPECT_NE(out.find("디바이스 서버 등록 안 함: device_id 저장 실패 — 설정 파일을 읽을 수 없어 덮어쓰지 않음: "),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, kSyncStarted), 0u) << out;
  EXPECT_EQ(test::read_file(settings_file()), unreadable);

  ASSERT_TRUE(atomic_file::write(settings_file(), settings_text("Print")));
  EXPECT_TRUE(display->wait_for_output(kSyncStarted, 10s)) << display->output();
  out = display->output();
  EXPECT_EQ(count_of(out, kMended), 1u) << out;
  EXPECT_EQ(count_of(out, kParseWarning), warnings) << out;
}

TEST_F(DisplaySettingsReads, AReadableFileGivesNoParseWarning) {
  test::write_file(settings_file(), settings_text("Print"));
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_TRUE(display->wait_for_output(kSyncStarted, 30s)) << display->output();
  const std::string out = display->output();
  EXPECT_EQ(count_of(out, kParseWarning), 0u) << out;
  EXPECT_EQ(count_of(out, kMended), 0u) << out;
}

}  // namespace
}  // namespace lumivista::display
