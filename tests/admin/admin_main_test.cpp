// The administration service's start pieces: the settings page's address,
// the shortcut to it, what it begins of the server synchronisation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "admin/admin_main.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::admin {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// A start whose read of config.toml kept failing for the moment begins no
// device setup: from the fallback it would make a new device id and store it
// over the file's once the file can be read again.
TEST(ServerSyncStart, TheHeartbeatForAStoredIdTheSetupWithoutOneNeitherWithoutTheFile) {
  Config with_id;
  with_id.push_print = PushPrintConfig{};
  with_id.push_print->device_id = "kiosk-7";
  struct Case {
    const char* name;
    Result<Config> read;
    std::string begun;
  };
  const Case cases[] = {
      {"stored id", with_id, "heartbeat kiosk-7"},
      {"no id", Config{}, "device setup"},
      {"unread", fail("config.toml 읽기 실패: Too many open files (os error 24)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    std::string begun;
    ServerSyncStarts starts;
    starts.heartbeat = [&](const PushPrintConfig& push) { begun = "heartbeat " + push.device_id; };
    starts.device_setup = [&](const Config&) { begun = "device setup"; };
    start_server_sync(c.read, starts);
    EXPECT_EQ(begun, c.begun);
    if (c.read) continue;
    EXPECT_EQ(logs.messages(log::Level::Warn),
              std::vector<std::string>{"[Admin] heartbeat 시작 안 함: config.toml 읽기 실패: Too many open files (os error 24)"});
  }
}

TEST(AdminPort, ZeroMeansTheDefaultAndTheAddressNamesTheLoopbackHost) {
  EXPECT_EQ(AdminConfig{0}.effective_port(), 18099);
  EXPECT_EQ(AdminConfig{18090}.effective_port(), 18090);
  EXPECT_EQ(settings_page_address(18099), "http://localhost:18099/settings");
}

TEST(SettingsShortcut, FourCrlfLinesInThePublicDesktopElseTheHomeDesktop) {
  EXPECT_EQ(settings_shortcut_text("http://localhost:18099/settings", "/opt/lv/lumivista-admin.exe"),
            "[InternetShortcut]\r\nURL=http://localhost:18099/settings\r\nIconFile=/opt/lv/lumivista-admin.exe\r\n"
            "IconIndex=0\r\n");
  {
    ScopedEnv pub("PUBLIC", "/srv/public");
    ScopedEnv home("HOME", "/home/kiosk");
    EXPECT_EQ(shortcut_folders(), std::vector<fs::path>{"/srv/public/Desktop"});
  }
  ScopedEnv pub("PUBLIC", nullptr);
  ScopedEnv home("HOME", "/home/kiosk");
  EXPECT_EQ(shortcut_folders(), std::vector<fs::path>{"/home/kiosk/Desktop"});
}

TEST(SettingsShortcut, WrittenOnceAndNeverRewritten) {
  test::TempDir pub_dir("lv-public");
  ScopedEnv pub("PUBLIC", pub_dir.path().c_str());
  const fs::path file = pub_dir.path() / "Desktop" / "LumiVista 설정.url";
  log::Capture logs;

  // No Desktop folder: a warning, nothing else.
  create_settings_shortcut(18099);
  ASSERT_EQ(logs.messages(log::Level::Warn).size(), 1u);
  EXPECT_TRUE(logs.messages(log::Level::Warn)[0].starts_with("단축아이콘 생성 실패 (" + file.string() + "): "));
  EXPECT_FALSE(fs::exists(file));

  fs::create_directory(pub_dir.path() / "Desktop");
  logs.clear();
  create_settings_shortcut(18099);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"단축아이콘 생성: " + file.string()});
  const std::string text = test::read_file(file);
  EXPECT_TRUE(text.starts_with("[InternetShortcut]\r\nURL=http://localhost:18099/settings\r\nIconFile=/")) << text;

  // One pointing at another port stays as it is, without a line.
  logs.clear();
  create_settings_shortcut(18090);
  EXPECT_EQ(test::read_file(file), text);
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace lumivista::admin
