// The real display program (its kiosk window under a private Xvfb, no
// backends) reading display_settings.json on every frame: a file it cannot
// parse is warned of once, not on every frame, while it is still read as
// often; once mended, the next frames take it, and the mending is said once.
// And what stands in the data folder in place of its files (a FIFO, a link
// to a device) is refused at once, as a file it cannot read: it hides only
// the album, photo or settings it stands for. A manifest past its cap is
// refused so too, before it costs the program its time and memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/program_copies.hpp"
#include "album_cache/cache.hpp"
#include "common/atomic_file.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "image_proc/image.hpp"
#include "support/album_manifests.hpp"
#include "support/child_process.hpp"
#include "support/memory_guard.hpp"
#include "support/ports.hpp"
#include "support/process_stats.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizer.hpp"
#include "support/screen_pixels.hpp"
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
constexpr const char* kPin = "2468";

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
    test::write_file(tmp / "config.toml", test::display_config_toml(port, "http://127.0.0.1:9"));
  }

  fs::path data() const { return program_data / "LumiVista"; }
  fs::path settings_file() const { return data() / "display_settings.json"; }

  // The program with its window mapped; `launcher` comes before it on the
  // command line (prlimit with a memory limit, say).
  void start_display(std::vector<std::string> launcher = {}) {
    x = std::make_unique<test::Xvfb>(tmp.path(), "600x1000x24");
    ASSERT_TRUE(x->running());
    // The push-registration service is built in: its proxy is a closed
    // loopback port, so nothing leaves the machine.
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::free_port());
    auto argv = std::move(launcher);
    for (std::string arg : {(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").string(), std::string("--windowed"),
                            std::string("--no-backend")}) {
      argv.push_back(std::move(arg));
    }
    display = std::make_unique<test::ChildProcess>(
        std::move(argv),
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", x->display()},
                                                         {"ProgramData", program_data.string()},
                                                         {"NO_COLOR", "1"},
                                                         {"https_proxy", closed},
                                                         {"http_proxy", closed}},
        tmp.path(), tmp / "display.log");
    ASSERT_TRUE(display->started());
    ASSERT_TRUE(test::wait_for_window(x->display(), "LumiVista Kiosk", 60s)) << display->output();
  }

  // The operator's token, once the web administration answers.
  std::string log_in() {
    std::string auth;
    EXPECT_TRUE(test::eventually([&] { return !(auth = test::operator_headers(port, kPin)).empty(); }, 30s))
        << display->output();
    return auth;
  }

  // A FIFO put in the place of `target` in one step, as any local user may.
  void put_fifo(const fs::path& target) {
    const fs::path made = target.parent_path() / ".fifo";
    ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0) << made;
    fs::rename(made, target);
  }

  // An album of solid green 400 x 300 photos named `files`.
  void green_album(const std::string& id, const std::vector<std::string>& files) {
    const fs::path albums = data() / "albums";
    image::Image photo = image::Image::filled(400, 300, 3, 0);
    for (size_t i = 0; i < photo.pixel_count(); ++i) photo.data[i * 3 + 1] = 200;
    auto png = image::encode_png(photo);
    ASSERT_TRUE(png);
    AlbumManifest m;
    m.album_id = m.album_name = id;
    for (const auto& f : files) {
      AlbumItem item;
      item.file = f;
      m.items.push_back(item);
      test::write_file(albums / id / f, *png);
    }
    ASSERT_TRUE(write_album_manifest(albums, m));
  }

  // A screenshot into `png` shows the green photos.
  bool green_on_screen(const fs::path& png) const {
    if (!test::screenshot(x->display(), png)) return false;
    auto shot = image::decode(test::read_file(png));
    return shot && test::count_in(*shot, 0, 0, shot->width, shot->height, [](test::Pixel p) {
                     return p.r < 30 && p.g > 170 && p.b < 30;
                   }) > 20000;
  }

  test::TempDir tmp{"lv-display-settings"};
  fs::path program_data = tmp / "pd";
  test::ScopedEnv env{"ProgramData", program_data.c_str()};
  int port = test::free_port();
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

// One album's manifest a FIFO, another's a link to /dev/zero, printers.json
// a FIFO: the web administration warns and listens, lists the one readable
// album at once, and the kiosk's slideshow is made of it; the device is
// refused before anything of it is read. The memory limit only keeps a
// reader that would take /dev/zero whole from taking the machine's memory.
TEST_F(DisplaySettingsReads, UnreadableAlbumsAndPrintersFileHideOnlyThemselves) {
  ASSERT_TRUE(set_operator_pin(kPin));
  ASSERT_NO_FATAL_FAILURE(green_album("good", {"0000.png", "0001.png"}));
  for (const char* id : {"fifo", "zero"}) ASSERT_NO_FATAL_FAILURE(green_album(id, {"0000.png"}));
  ASSERT_NO_FATAL_FAILURE(put_fifo(data() / "albums" / "fifo" / "manifest.json"));
  fs::remove(data() / "albums" / "zero" / "manifest.json");
  fs::create_symlink("/dev/zero", data() / "albums" / "zero" / "manifest.json");
  ASSERT_NO_FATAL_FAILURE(put_fifo(data() / "printers.json"));
  std::vector<std::string> limit = test::memory_guard();
  if (!test::kSanitizer.empty()) limit.clear();  // its reserved address space exceeds any such limit
  ASSERT_NO_FATAL_FAILURE(start_display(std::move(limit)));
  const std::string auth = log_in();
  ASSERT_FALSE(auth.empty());
  EXPECT_TRUE(display->wait_for_output("printers.json 로드 실패, 빈 스토어로 시작: 프린터 설정 읽기 실패: ", 1s))
      << display->output();

  auto answer = test::raw_http(port, "GET", "/api/albums", auth);  // within its 5 s
  ASSERT_EQ(answer.status, 200) << display->output();
  std::set<std::string> listed;
  const auto body = nlohmann::json::parse(answer.body);
  for (const auto& album : body["albums"]) listed.insert(album["album_id"].get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>{"good"}) << answer.body;
  EXPECT_TRUE(display->wait_for_output("슬라이드쇼: 2 장 (사진+QR 쌍) 구성", 30s)) << display->output();
  // Each list reads every manifest again: nothing of the device is read.
  const uint64_t read_before = test::bytes_read(display->pid());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::raw_http(port, "GET", "/api/albums", auth).status, 200);
  EXPECT_LT(test::bytes_read(display->pid()) - read_before, kMaxAlbumManifestBytes);
}

// A FIFO at the first photo of the album: its loader goes on to the next
// photos, and the slideshow shows them.
TEST_F(DisplaySettingsReads, AFifoAtOnePhotoLeavesTheSlideshowShowingTheOthers) {
  if (!test::have_programs({"import"})) GTEST_SKIP() << "ImageMagick's import is needed";
  DisplaySettings settings = DisplaySettings::defaults();
  settings.slideshow_interval_secs = 1;
  settings.qr_mode = QrMode::Off;
  test::write_file(settings_file(), settings.to_json_text());
  ASSERT_NO_FATAL_FAILURE(green_album("good", {"0000.png", "0001.png", "0002.png"}));
  ASSERT_NO_FATAL_FAILURE(put_fifo(data() / "albums" / "good" / "0000.png"));
  ASSERT_NO_FATAL_FAILURE(start_display());
  EXPECT_TRUE(test::eventually([&] { return green_on_screen(tmp / "shot.png"); }, 60s)) << display->output();
}

// The settings file made a FIFO while the program runs: the settings and
// the help image are answered at once, as for a file that cannot be read.
TEST_F(DisplaySettingsReads, AFifoAtTheSettingsFileIsAnsweredAsAFileThatCannotBeRead) {
  DisplaySettings settings = DisplaySettings::defaults();
  settings.location = "store-9";
  settings.help_image_filename = "guide.png";
  test::write_file(settings_file(), settings.to_json_text());
  ASSERT_TRUE(set_operator_pin(kPin));
  test::write_file(data() / "help_images" / "guide.png", "PNG");
  ASSERT_NO_FATAL_FAILURE(start_display());
  const std::string auth = log_in();
  ASSERT_FALSE(auth.empty());
  auto answers = [&] {
    auto settings_answer = test::raw_http(port, "GET", "/api/settings", auth);
    auto help_answer = test::raw_http(port, "GET", "/api/help-image", auth);
    return fmt::format("{} {}\n{} {}", settings_answer.status, settings_answer.body, help_answer.status,
                       help_answer.body);
  };
  const std::string readable = answers();
  EXPECT_NE(readable.find("store-9"), std::string::npos) << readable;
  EXPECT_NE(readable.find("guide.png"), std::string::npos) << readable;
  test::write_file(settings_file(), "{ not json");
  const std::string unreadable = answers();
  EXPECT_EQ(unreadable.find("store-9"), std::string::npos) << unreadable;
  EXPECT_NE(unreadable.find(R"({"filename":null,"url":null})"), std::string::npos) << unreadable;
  ASSERT_NO_FATAL_FAILURE(put_fifo(settings_file()));
  EXPECT_EQ(answers(), unreadable);  // each within the 5 s of its exchange
}

// Beside a readable album of two photos, an album whose manifest is as large
// as the reader takes, in the shortest items the parser takes, and one far
// past it: each time the album list is answered within 2 s, the slideshow
// is made of the readable photos and shown, and the program's peak stays
// within what it takes without such an album plus 256 MiB. The album past
// the cap is hidden and said once, however often it is met.
TEST_F(DisplaySettingsReads, AManifestAtTheCapOrFarPastItLeavesTheListAndTheSlideshowWithinTheirTimeAndMemory) {
  if (!test::have_programs({"import"})) GTEST_SKIP() << "ImageMagick's import is needed";
  if (!test::kSanitizer.empty()) {
    GTEST_SKIP() << "bounds the program's memory, to which " << test::kSanitizer << " adds";
  }
  DisplaySettings settings = DisplaySettings::defaults();
  settings.qr_mode = QrMode::Off;
  test::write_file(settings_file(), settings.to_json_text());
  ASSERT_TRUE(set_operator_pin(kPin));
  ASSERT_NO_FATAL_FAILURE(green_album("good", {"0000.png", "0001.png"}));
  const fs::path shots = fs::path(LUMIVISTA_BIN_DIR).parent_path() / "test-output" / "display";
  fs::create_directories(shots);
  // Each run's screenshot is saved as large-manifest-<label>.png.
  test::expect_large_manifests_cost_little(data() / "albums", [&](const std::string& label) {
    test::AlbumListRun r;
    // Only a guard for the machine: past it a reader that holds too much fails.
    start_display(test::memory_guard());
    if (HasFatalFailure()) return r;
    r.listed = test::albums_listed_within_2s(port, log_in(), label);
    EXPECT_TRUE(display->wait_for_output("슬라이드쇼: 2 장 (사진+QR 쌍) 구성", 30s)) << label << display->output();
    const fs::path png = shots / fmt::format("large-manifest-{}.png", label);
    EXPECT_TRUE(test::eventually([&] { return green_on_screen(png); }, 30s)) << label << display->output();
    r.peak = test::proc_value(display->pid(), "status", "VmHWM:") * 1024;
    display->signal(SIGTERM);
    EXPECT_TRUE(display->wait(20s).has_value()) << label;
    r.output = display->output();
    display.reset();
    x.reset();
    return r;
  });
}

}  // namespace
}  // namespace lumivista::display
