/*
 * Checks how settings travel between config.toml and a Config: finding the file, reading,
 * clamping, falling back and saving. load() returns a Config even for a file it cannot use, namely
 * the whole of Config::fallback() along with a warning, while read() hands the error to its
 * caller. The tests depend on process-wide state, the working folder and the pretended executable
 * path, which the fixture sets before a test and puts back after it. The last test also uses up
 * the file descriptors, so its files have to be saved first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "platform/env.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

using test::TempDir;

// Several tests edit this text by searching for exact pieces of it, so its wording matters.
// density 30 and speed 9 lie above their limits, gamma is written as an integer, and [extra] is a
// section Config does not know. com_port, baud_rate, skip_resize, push_print and admin are left
// out, which brings their defaults into play.
constexpr const char* kFull = R"([bixolon]
cups_printer_name = "Label"
label_width = 800
label_height = 1200
density = 30
speed = 9
gap = 24

[image_processing]
gamma = 1
contrast = 1.5
edge_strength = 0.5
enable_dithering = false
enable_edge_enhancement = true

[woosim]
max_image_width = 576
command_delay_ms = 10
image_delay_ms = 20
max_retry_count = 2

[extra]
anything = [1, 2]
)";

// Runs each test in a fresh working folder, with no executable folder to fall back on.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir cwd{"config-cwd"};
  TempDir exe{"config-exe"};
  // Taken while the fixture is constructed, before SetUp() changes the folder. TearDown() goes
  // back there before the members are destroyed, so the process no longer sits in cwd when its
  // owner goes away.
  std::filesystem::path old = std::filesystem::current_path();
  void SetUp() override {
    std::filesystem::current_path(cwd.path());
    platform::set_executable_path_for_tests(exe.path() / "lumivista-printer.exe");
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    platform::set_executable_path_for_tests(std::nullopt);
  }
  // Overwrites config.toml in the working folder, so a test can call it repeatedly, and loads by
  // the relative name so that the lookup takes part too.
  Config load_text(std::string_view text) {
    test::write_file(cwd / "config.toml", text);
    return Config::load("config.toml");
  }
};

TEST_F(ConfigTest, LoadsAndClampsAndLogs) {
  log::Capture cap;
  Config c = load_text(kFull);
  EXPECT_EQ(c.bixolon.cups_printer_name, "Label");
  EXPECT_EQ(c.bixolon.density, 20);
  EXPECT_EQ(c.bixolon.speed, 6);
  EXPECT_EQ(c.bixolon.com_port, "COM1");
  EXPECT_EQ(c.bixolon.baud_rate, 115200u);
  EXPECT_EQ(c.image_processing.gamma, 1.0f);
  EXPECT_FALSE(c.image_processing.skip_resize);
  EXPECT_FALSE(c.push_print);
  EXPECT_EQ(c.admin.port, 18099);
  EXPECT_TRUE(cap.contains("설정 로드 완료: config.toml"));
}

TEST_F(ConfigTest, UnusableFilesGiveTheWholeFallback) {
  std::string full = kFull;
  // The text searched for must be present: otherwise find() gives npos and replace() throws
  // std::out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Clamping has its limits: density 30 is loaded as 20, but 300 and -1 make the whole file
  // unusable. 1200.0 is not taken as an integer, and printer_name beside cups_printer_name names
  // one field twice.
  const std::string cases[] = {
      "",
      "[bixolon]\ncups_printer_name = \"x\"\nlabel_width = 1\nlabel_height = 1\ndensity = 1\nspeed = 1\ngap = 1\n",
      replace("density = 30", "density = 300"),
      replace("density = 30", "density = -1"),
      replace("label_width = 800", "label_width = 1200.0"),
      replace("cups_printer_name = \"Label\"", "cups_printer_name = \"Label\"\nprinter_name = \"Other\""),
      replace("enable_dithering = false", "enable_dithering = 0"),
      replace("[woosim]", "[[woosim]]"),
      "not toml at all = = =",
  };
  for (const auto& text : cases) {
    log::Capture cap;
    EXPECT_EQ(load_text(text), Config::fallback()) << text;
    EXPECT_EQ(cap.messages(log::Level::Warn),
              std::vector<std::string>{"설정 파일 로드 실패, 기본값 사용: 설정 파일 파싱 실패: config.toml"})
        << text;
  }
}

TEST_F(ConfigTest, AcceptedForms) {
  std::string text = std::string("\xEF\xBB\xBF") + kFull;
  // 17 is the length of cups_printer_name; the shorter key fills the same field. The bytes put in
  // front of the text are a UTF-8 byte order mark, which must not be read as part of the first
  // line.
  text.replace(text.find("cups_printer_name"), 17, "printer_name");
  text += "[push_print]\nlocation = \"busan1\"\n[admin]\nport = 0\n";
  Config c = load_text(text);
  EXPECT_EQ(c.bixolon.cups_printer_name, "Label");
  ASSERT_TRUE(c.push_print);
  EXPECT_EQ(c.push_print->server_url, PushPrintConfig::default_server_url());
  EXPECT_EQ(c.push_print->location, "busan1");
  EXPECT_EQ(c.push_print->device_id, "");
  EXPECT_EQ(c.push_print->poll_interval_secs, 60u);
  EXPECT_EQ(c.push_print->cooldown_ms, 3000u);
  EXPECT_EQ(c.admin.port, 0);
  std::string inline_form = kFull;
  // The second argument is a length: "[extra]" is searched for in the text that starts at
  // [woosim], so its offset there is the size of the section. The inline table thus replaces
  // everything up to [extra], which stays.
  inline_form.replace(inline_form.find("[woosim]"), std::string_view(kFull).substr(std::string_view(kFull).find("[woosim]")).find("[extra]"),
                      "woosim = { max_image_width = 1, command_delay_ms = 2, image_delay_ms = 3, max_retry_count = 4 }\n");
  // Inline tables must come before other tables; put it at the top level.
  Config inl = load_text(inline_form.substr(inline_form.find("woosim =")) + inline_form.substr(0, inline_form.find("woosim =")));
  EXPECT_EQ(inl.woosim.max_retry_count, 4u);
}

TEST_F(ConfigTest, FindsTheFileBesideTheExecutableButPrefersTheWorkingFolder) {
  test::write_file(exe / "config.toml", kFull);
  log::Capture cap;
  EXPECT_EQ(Config::load("config.toml").bixolon.cups_printer_name, "Label");
  EXPECT_TRUE(cap.contains("설정 로드 완료: config.toml"));
  // An entry in the working folder wins even when it cannot be read.
  std::filesystem::create_directory(cwd / "config.toml");
  log::Capture cap2;
  EXPECT_EQ(Config::load("config.toml"), Config::fallback());
  EXPECT_EQ(cap2.messages(log::Level::Warn).size(), 1u);
  EXPECT_TRUE(cap2.messages(log::Level::Warn)[0].starts_with("설정 파일 로드 실패, 기본값 사용: 설정 파일 읽기 실패: config.toml"));
}

TEST_F(ConfigTest, MissingEverywhere) {
  log::Capture cap;
  EXPECT_EQ(Config::load("config.toml"), Config::fallback());
  EXPECT_EQ(cap.messages(log::Level::Warn),
            std::vector<std::string>{"설정 파일 로드 실패, 기본값 사용: 설정 파일 읽기 실패: config.toml"});
}

TEST_F(ConfigTest, SaveWritesFixedOrderAndLoadsBackEqual) {
  Config c = Config::fallback();
  c.bixolon.cups_printer_name = "Say \"hi\"";
  ASSERT_TRUE(Config::save(c, "config.toml"));
  std::string text = test::read_file(cwd / "config.toml");
  // The float 0.8 is written with the digits of its double value, 0.800000011920929, so reading it
  // back and narrowing it gives the same float. The equality check on the reloaded Config relies
  // on that.
  EXPECT_NE(text.find("[image_processing]\ngamma = 0.800000011920929\ncontrast = 1.399999976158142\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("push_print"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[bixolon]\ncups_printer_name = \"Say \\\"hi\\\"\"\nlabel_width = 1200\n"));
  EXPECT_NE(text.find("baud_rate = 115200\n\n[image_processing]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("[admin]\nport = 18099\n"));
  EXPECT_EQ(Config::load("config.toml"), c);
  c.push_print = PushPrintConfig{};
  c.push_print->device_id = "dev-1";
  ASSERT_TRUE(Config::save(c, "config.toml"));
  EXPECT_EQ(Config::load("config.toml"), c);
}

TEST_F(ConfigTest, InstallationSectionsAfterAdminAreKeptWhenPresent) {
  // Absent: the built-in values, and nothing written for them.
  Config none = load_text(kFull);
  EXPECT_FALSE(none.central || none.kiosk || none.style || none.caricature);
  EXPECT_EQ(none.central_or_default().base_url, "https://central.lumivista.example");
  EXPECT_EQ(none.kiosk_or_default().brand_text, "LumiVista");

  // A section without its keys reads as the built-in values but is kept.
  Config bare = load_text(std::string(kFull) + "\n[central]\n\n[style]\nmail_domain = \"venue.test\"\n");
  // An empty [central] table gives a filled optional holding defaults, unlike an absent section,
  // which leaves it empty.
  ASSERT_TRUE(bare.central && bare.style);
  EXPECT_EQ(bare.central->base_url, CentralConfig::default_base_url());
  EXPECT_EQ(bare.style->base_url, StyleConfig::default_base_url());
  EXPECT_EQ(bare.style->mail_domain, "venue.test");

  Config c = Config::fallback();
  c.central = CentralConfig{"http://127.0.0.1:9"};
  c.kiosk = KioskConfig{"행사장"};
  c.caricature = CaricatureConfig{};
  ASSERT_TRUE(Config::save(c, "config.toml"));
  std::string text = test::read_file(cwd / "config.toml");
  EXPECT_TRUE(text.ends_with("[admin]\nport = 18099\n\n[central]\nbase_url = \"http://127.0.0.1:9\"\n\n"
                             "[kiosk]\nbrand_text = \"행사장\"\n\n"
                             "[caricature]\nbase_url = \"https://caricature.lumivista.example/api/caricature\"\n"))
      << text;
  EXPECT_EQ(Config::load("config.toml"), c);

  // A wrong kind is a failure of the whole file, as for every other key.
  test::write_file(cwd / "config.toml", text + "\n[style]\nbase_url = 5\n");
  // The text before [style] loads by itself, but its central and kiosk values are lost along with
  // the bad key.
  EXPECT_EQ(Config::load("config.toml"), Config::fallback());
}

TEST_F(ConfigTest, ReadReportsWhatLoadWouldHideAndLocateNamesTheFile) {
  // With no file in either folder the plain name comes back, so a located path is no proof that
  // the file exists.
  EXPECT_EQ(Config::locate("config.toml"), "config.toml");
  EXPECT_FALSE(Config::read("config.toml").has_value());
  test::write_file(exe / "config.toml", kFull);
  EXPECT_EQ(Config::locate("config.toml"), exe / "config.toml");
  ASSERT_TRUE(Config::read("config.toml").has_value());
  // The broken file hides the good one beside the executable: read() does not go on to the second
  // folder after a parse failure.
  test::write_file(cwd / "config.toml", "[bixolon");
  EXPECT_EQ(Config::locate("config.toml"), "config.toml");
  auto broken = Config::read("config.toml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("설정 파일 파싱 실패: config.toml")) << broken.error().full();
}

// A program's start keeps what it reads for its life (the admin port, the
// display mode): config.toml and the display settings, when they cannot be
// read for the moment (no descriptor to be had), are read again after a
// pause, and only when they never can is the start given the defaults, said
// in one line.
TEST_F(ConfigTest, AStartReadsAgainAFileThatCannotBeReadForTheMomentBeforeItTakesTheDefaults) {
  test::ScopedEnv data("ProgramData", (cwd / "pd").c_str());
  Config stored;
  // Differs from the default 18099, so the port that comes back tells whether the file or the
  // default was used.
  stored.admin.port = 18123;
  ASSERT_TRUE(Config::save(stored, cwd / "config.toml"));
  DisplaySettings settings;
  settings.display_mode = DisplayMode::WebView;
  settings.webview_url = "http://127.0.0.1:9/";
  ASSERT_TRUE(DisplaySettings::save(settings));

  // Each start's read, and what it gives: the stored value or the default.
  struct Start {
    const char* file;
    std::function<std::string(Sleeper&)> read;
    std::string stored, defaults;
  };
  const Start starts[] = {
      {"config.toml", [](Sleeper& s) { return std::to_string(Config::load("config.toml", s).admin.port); }, "18123",
       "18099"},
      {"display_settings.json",
       [](Sleeper& s) { return DisplaySettings::load_at_start(s).display_mode == DisplayMode::WebView ? "WebView" : "Slideshow"; },
       "WebView", "Slideshow"},
  };
  for (const auto& start : starts) {
    for (bool given_back : {true, false}) {
      SCOPED_TRACE(fmt::format("{} given back: {}", start.file, given_back));
      // Held by pointer so that the pause callback can release the descriptors in the middle of a
      // start's read.
      auto taken = std::make_unique<test::AllDescriptorsTaken>();
      ASSERT_EQ(taken->error(), EMFILE);
      // Takes the place of real waiting: it checks that one second was asked for, counts the
      // pause, runs on_pause and returns at once.
      struct Pauses : Sleeper {
        std::function<void()> on_pause;
        int seen = 0;
        void sleep_for(std::chrono::milliseconds d) override {
          EXPECT_EQ(d, std::chrono::seconds(1));
          ++seen;
          on_pause();
        }
      } pauses;
      pauses.on_pause = [&] {
        if (given_back) taken.reset();
      };
      log::Capture logs;
      const std::string got = start.read(pauses);
      // Frees the descriptors in the case that held on to them throughout, before later steps need
      // to open anything. After an earlier reset it does nothing.
      taken.reset();
      const std::string gave_up =
          fmt::format("설정 파일을 읽지 못해 기본값으로 시작: {} 읽기 실패: Too many open files (os error 24)", start.file);
      // When the descriptors come back, the first read fails, the pause frees them and the second
      // read succeeds, so one pause is seen. Otherwise four reads fail with three pauses between
      // them, and the defaults are taken.
      if (given_back) {
        EXPECT_EQ(got, start.stored);
        EXPECT_EQ(pauses.seen, 1);
        EXPECT_FALSE(logs.contains(gave_up));
      } else {
        EXPECT_EQ(got, start.defaults);
        EXPECT_EQ(pauses.seen, 3) << "four reads in all";
        auto warned = logs.messages(log::Level::Warn);
        EXPECT_EQ(std::count(warned.begin(), warned.end(), gave_up), 1);
      }
    }
  }
}

}  // namespace
}  // namespace lumivista
