#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using test::ScopedEnv;
using test::TempDir;

constexpr const char* kRequired =
    R"("mode":"Both","album_code":"A1","layout":"Quad","location":"seoul","pin_hash":"","api_key":"k",)"
    R"("rotation":"Landscape","slideshow_interval_secs":9)";

// {"a":{"a":...1...}}, `depth` levels deep.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  return s + std::string(static_cast<size_t>(depth), '}');
}

class DisplaySettingsTest : public ::testing::Test {
 protected:
  TempDir root{"settings"};
  ScopedEnv env{"ProgramData", root.path().c_str()};
  void write(std::string_view text) { test::write_file(display_settings_path(), text); }
};

TEST_F(DisplaySettingsTest, MissingFileGivesDefaultsSilently) {
  log::Capture cap;
  EXPECT_EQ(DisplaySettings::load(), DisplaySettings::defaults());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(display_settings_path(), root.path() / "LumiVista" / "display_settings.json");
}

TEST_F(DisplaySettingsTest, RequiredKeysOnlyTakeAbsentValues) {
  write(std::string("{") + kRequired + "}");
  auto s = DisplaySettings::load();
  EXPECT_EQ(s.mode, KioskMode::Both);
  EXPECT_EQ(s.rotation, ScreenRotation::Landscape);
  EXPECT_EQ(s.slideshow_interval_secs, 9u);
  EXPECT_EQ(s.qr_mode, QrMode::Album);
  EXPECT_TRUE(s.ap_enabled);
  EXPECT_EQ(s.sync_interval_secs, 60u);
  EXPECT_FALSE(s.help_image_filename);
}

TEST_F(DisplaySettingsTest, BadFilesGiveDefaultsWithOneWarning) {
  struct Case {
    std::string text;
    std::string error;  // empty: only check that it fails
  } cases[] = {
      {"", ""},
      {"{}", "missing field `mode` at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"mode":"Print","album_code":"","layout":"Single","location":"","pin_hash":"","api_key":"","slideshow_interval_secs":5})",
       "missing field `rotation` at line 1 column 119"},
      {std::string("{") + kRequired + R"(,"mode":"Both"})", "duplicate field `mode` at line 1 column 153"},
      {R"({"mode":"print"})", "unknown variant `print`, expected one of `Album`, `Print`, `Both` at line 1 column 15"},
      {R"({"album_code":null})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"slideshow_interval_secs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"slideshow_interval_secs":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 30"},
      {R"({"slideshow_interval_secs":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 30"},
      {R"({"slideshow_interval_secs":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 30"},
      {R"({"display_mode":"Web"})", "unknown variant `Web`, expected `Slideshow` or `WebView` at line 1 column 21"},
      {"[1]", ""},
      {"5", "invalid type: integer `5`, expected struct DisplaySettings at line 1 column 1"},
      {std::string("{") + kRequired + "} x", "trailing characters at line 1 column 149"},
      {nested_objects(130), "recursion limit exceeded at line 1 column 636"},
  };
  for (const auto& c : cases) {
    write(c.text);
    log::Capture cap;
    EXPECT_EQ(DisplaySettings::load(), DisplaySettings::defaults()) << c.text;
    auto warns = cap.messages(log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(warns[0], "설정 파싱 실패: " + c.error + " — 기본값 사용");
    }
  }
}

TEST_F(DisplaySettingsTest, IntervalLimitsAndUnknownKeys) {
  write(std::string("{") + kRequired + R"(,"sync_interval_secs":18446744073709551615,"extra":{"a":[1,2]},)"
                                        R"("help_image_filename":null})");
  auto s = DisplaySettings::load();
  EXPECT_EQ(s.sync_interval_secs, 18446744073709551615ull);
  EXPECT_EQ(s.mode, KioskMode::Both);
  ASSERT_TRUE(DisplaySettings::save(s));
  auto text = test::read_file(display_settings_path());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"help_image_filename\": null"), std::string::npos);
}

TEST_F(DisplaySettingsTest, SaveWritesEveryKeyInOrderAndCreatesTheFolder) {
  DisplaySettings s;
  s.album_code = "앨범 \"1\"";
  s.help_image_filename = "guide.png";
  log::Capture cap;
  ASSERT_TRUE(DisplaySettings::save(s));
  EXPECT_TRUE(cap.contains("설정 저장: " + display_settings_path().string()));
  std::string expected = R"({
  "mode": "Print",
  "album_code": "앨범 \"1\"",
  "layout": "Single",
  "location": "",
  "pin_hash": "",
  "api_key": "",
  "rotation": "Portrait",
  "slideshow_interval_secs": 5,
  "qr_mode": "Album",
  "wifi_ssid": "",
  "wifi_password": "",
  "ap_password": "",
  "ap_enabled": true,
  "sync_interval_secs": 60,
  "device_id": "",
  "location_id": "",
  "display_name": "",
  "help_image_filename": "guide.png",
  "print_mode": "Race",
  "display_mode": "Slideshow",
  "webview_url": "",
  "kiosk_resize_photo": false,
  "kiosk_album_location": ""
})";
  EXPECT_EQ(test::read_file(display_settings_path()), expected);
  EXPECT_EQ(DisplaySettings::load(), s);
  // Only the settings file is left in the folder: no temporary file.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(DisplaySettingsTest, FailedReplaceLeavesNoTemporaryFile) {
  // A folder in the file's place makes the rename fail, even for root.
  std::filesystem::create_directories(display_settings_path() / "keep");
  auto r = DisplaySettings::save(DisplaySettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "설정 파일 교체 실패");
  EXPECT_TRUE(std::filesystem::exists(display_settings_path() / "keep"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data_dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(DisplaySettingsTest, EnsureDeviceId) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(4294967296ull * 3 + 123456)));
  {
    ScopedEnv name("COMPUTERNAME", "KIOSK-01");
    DisplaySettings s;
    log::Capture cap;
    EXPECT_TRUE(DisplaySettings::ensure_device_id(s, clock));
    EXPECT_EQ(s.device_id, "win-kiosk-01-00123456");
    EXPECT_TRUE(cap.contains("device_id 생성: win-kiosk-01-00123456"));
    EXPECT_EQ(DisplaySettings::load().device_id, "win-kiosk-01-00123456");
  }
  {
    ScopedEnv name("COMPUTERNAME", nullptr);
    DisplaySettings s;
    FakeClock before(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
    EXPECT_TRUE(DisplaySettings::ensure_device_id(s, before));
    EXPECT_EQ(s.device_id, "win-win-00000000");
  }
  {
    ScopedEnv name("COMPUTERNAME", "ÄBC");
    DisplaySettings s;
    EXPECT_TRUE(DisplaySettings::ensure_device_id(s, clock));
    EXPECT_EQ(s.device_id, "win-äbc-00123456");
  }
  DisplaySettings kept;
  kept.device_id = " ";
  log::Capture cap;
  EXPECT_TRUE(DisplaySettings::ensure_device_id(kept, clock));
  EXPECT_EQ(kept.device_id, " ");
  EXPECT_TRUE(cap.records().empty());
}

// A new id that cannot be stored is no id the caller may use: both forms
// give the save's failure, and the file stays as it was.
TEST_F(DisplaySettingsTest, EnsureDeviceIdGivesTheSaveOutcome) {
  const std::string unreadable = std::string("{") + kRequired + R"(,"mode":"Gallery3D"})";
  write(unreadable);
  const std::string refused = "설정 파일을 읽을 수 없어 덮어쓰지 않음: " + display_settings_path().string();
  DisplaySettings loaded = DisplaySettings::load();
  auto by_record = DisplaySettings::ensure_device_id(loaded);
  ASSERT_FALSE(by_record);
  EXPECT_EQ(by_record.error().to_string(), refused);
  auto edit = DisplaySettings::edit();
  auto by_edit = DisplaySettings::ensure_device_id(edit);
  ASSERT_FALSE(by_edit);
  EXPECT_EQ(by_edit.error().to_string(), refused);
  EXPECT_EQ(test::read_file(display_settings_path()), unreadable);
}

// The kiosk screen reads the settings on every frame: a file that does not
// parse is warned of once while it stays so, again when its fault changes,
// and its mending is said once, whichever reader (load or edit) meets it.
TEST_F(DisplaySettingsTest, AParseFailureIsSaidOnceWhileItLastsAndItsEndOnce) {
  const std::string fixed = std::string("{") + kRequired + "}";
  const std::string bad_mode = R"({"mode":"Gallery3D"})";
  const std::string bad_layout = R"({"mode":"Print","layout":"Big"})";
  const std::string warned = "설정 파싱 실패: unknown variant `Gallery3D`, expected one of `Album`, `Print`, `Both` "
                             "at line 1 column 19 — 기본값 사용";
  const std::string mended = "설정 파일 다시 읽음 — 파일 설정 사용";
  log::Capture cap;
  auto said = [&] {
    auto all = cap.messages();
    cap.clear();
    std::erase_if(all, [](const std::string& m) { return m.starts_with("설정 저장"); });
    return all;
  };
  using Lines = std::vector<std::string>;

  write(fixed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DisplaySettings::load().mode, KioskMode::Both);
  EXPECT_EQ(said(), Lines{}) << "a file that reads says nothing";

  write(bad_mode);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(DisplaySettings::load(), DisplaySettings::defaults());
  (void)DisplaySettings::edit();
  EXPECT_EQ(said(), Lines{warned});

  // Gone, or unreadable, the file still gives the defaults it warned of.
  std::filesystem::remove(display_settings_path());
  (void)DisplaySettings::load();
  write(bad_mode);
  (void)DisplaySettings::load();
  EXPECT_EQ(said(), Lines{});

  write(bad_layout);
  (void)DisplaySettings::load();
  (void)DisplaySettings::load();
  auto changed = said();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].starts_with("설정 파싱 실패: unknown variant `Big`")) << changed[0];

  write(fixed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DisplaySettings::edit().settings.mode, KioskMode::Both);
  (void)DisplaySettings::load();
  EXPECT_EQ(said(), Lines{mended});

  // Broken again: a new warning, the same text as the first time.
  write(bad_mode);
  (void)DisplaySettings::load();
  (void)DisplaySettings::load();
  EXPECT_EQ(said(), Lines{warned});
  // A save's own look at the file neither warns nor ends the warning.
  EXPECT_FALSE(DisplaySettings::save(DisplaySettings{}));
  write(fixed);
  ASSERT_TRUE(DisplaySettings::save(DisplaySettings{}));
  EXPECT_EQ(said(), Lines{});
  (void)DisplaySettings::load();
  EXPECT_EQ(said(), Lines{mended});
}

// The file holds the PIN hash and the network passwords: owner-only from the
// moment it exists, and a file replaced by another user (root) keeps its
// owner, who can go on reading it.
TEST_F(DisplaySettingsTest, SavedFileIsOwnerOnlyAndKeepsItsOwner) {
  DisplaySettings s;
  s.wifi_password = "secret";
  ASSERT_TRUE(DisplaySettings::save(s));
  struct stat st;
  ASSERT_EQ(::stat(display_settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another owner needs root";
  ASSERT_EQ(::chown(display_settings_path().c_str(), 4321, 4322), 0);
  s.wifi_password = "changed";
  ASSERT_TRUE(DisplaySettings::save(s));
  ASSERT_EQ(::stat(display_settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A settings file that is there but cannot be used still holds the PIN hash
// and the store: no save built on the defaults may replace it.
TEST_F(DisplaySettingsTest, UnusableFileIsNeverSavedOver) {
  std::string broken = std::string("{") + kRequired + R"(,"pin_hash":"x","print_mode":"race"})";
  for (const std::string& text : {broken, std::string("{\"mode\":\"\xE9\"}")}) {
    write(text);
    auto loaded = DisplaySettings::load();
    EXPECT_EQ(loaded, DisplaySettings::defaults());
    loaded.device_id = "new";
    auto saved = DisplaySettings::save(loaded);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "설정 파일을 읽을 수 없어 덮어쓰지 않음: " + display_settings_path().string());
    // A change made under the lock, from the one read it took, is refused alike.
    auto updated = DisplaySettings::update([](DisplaySettings& s) { s.device_id = "new"; });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().to_string(), saved.error().to_string());
    EXPECT_EQ(test::read_file(display_settings_path()), text);
  }
  // Once the operator has mended (or removed) it, saving works again.
  std::filesystem::remove(display_settings_path());
  EXPECT_TRUE(DisplaySettings::save(DisplaySettings{}));
}

TEST(DataDir, FollowsProgramData) {
  {
    ScopedEnv env("ProgramData", "");
    EXPECT_EQ(data_dir(), std::filesystem::path("LumiVista"));
  }
  ScopedEnv env("ProgramData", nullptr);
  EXPECT_EQ(data_dir(), std::filesystem::path("/var/lib/LumiVista"));
}

// Every load-change-save in the process holds the one lock: changes made at
// once from several threads (web requests, the kiosk screen) all survive.
TEST_F(DisplaySettingsTest, ChangesMadeTogetherAreNeverLost) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) {
          // The kiosk screen's own form: an edit, looked at before it is saved.
          auto edit = DisplaySettings::edit();
          ++edit.settings.sync_interval_secs;
          ASSERT_TRUE(edit.save());
        } else {
          ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) { ++s.sync_interval_secs; }));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(DisplaySettings::load().sync_interval_secs, DisplaySettings{}.sync_interval_secs + kThreads * kEach);
}

// Two programs changing display_settings.json and config.toml at the same
// time: the lock between programs keeps every change of either.
TEST_F(DisplaySettingsTest, ChangesFromTwoProgramsAtOnceAreNeverLost) {
  constexpr int kPrograms = 2, kEach = 25;
  const auto config = root / "config.toml";
  std::vector<pid_t> programs;
  for (int p = 0; p < kPrograms; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool saved = true;
      for (int i = 0; i < kEach && saved; ++i) {
        saved = DisplaySettings::update([](DisplaySettings& s) { ++s.sync_interval_secs; }).has_value() &&
                Config::update(config, [](Config& c) { ++c.admin.port; }).has_value();
      }
      ::_exit(saved ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    programs.push_back(pid);
  }
  for (pid_t pid : programs) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(DisplaySettings::load().sync_interval_secs, DisplaySettings{}.sync_interval_secs + kPrograms * kEach);
  auto saved = Config::read(config);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(saved->admin.port, Config::fallback().admin.port + kPrograms * kEach);
}

}  // namespace
}  // namespace lumivista
