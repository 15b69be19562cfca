// The read-mostly handlers, called directly: the settings a page may see,
// the help image and its removal, the device status and the installed
// printers.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "printer/store.hpp"
#include "support/cups_printer.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/help_image.hpp"
#include "web_admin/router.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::ScopedEnv;
using lumivista::test::TempDir;

// Members are built in declaration order, so the temporary directory exists before its path goes
// into ProgramData, and they are destroyed in reverse. Keep that order when adding members. Each
// test gets its own fixture, so settings saved in one don't reach the next.
class WebAdminReads : public ::testing::Test {
 protected:
  // Calls the handler directly with an empty Request, so no routing is involved. A wrong status is
  // recorded but doesn't stop the parse, and a body that isn't JSON throws and fails the test.
  // Parsed objects dump with their keys sorted, so the expected strings below are alphabetical.
  nlohmann::json answer(Reply (*handler)(const Request&, const WebAdminState&), int status = 200) {
    Reply r = handler(Request{}, state);
    EXPECT_EQ(r.status, status);
    return nlohmann::json::parse(r.body);
  }
  TempDir data{"lv-reads"};
  ScopedEnv program_data{"ProgramData", data.path().c_str()};
  WebAdminState state;
  log::Capture logs;
};

TEST_F(WebAdminReads, SettingsShowFifteenKeysAndNoSecret) {
  DisplaySettings s;
  s.mode = KioskMode::Both;
  s.layout = PhotoLayout::DoubleH;
  s.rotation = ScreenRotation::LandscapeFlipped;
  // Each value that must stay private carries one of the four marks searched for at the end:
  // secret, ssid, hidden or guide. A new private field needs such a mark too.
  s.pin_hash = "pbkdf2-secret-hash";
  s.wifi_password = "wifi-secret";
  s.ap_password = "ap-secret";
  s.api_key = "key-secret";
  s.wifi_ssid = "ssid-visible-nowhere";
  s.help_image_filename = "guide.png";
  s.kiosk_album_location = "album-location-hidden";
  s.location = "store-7";
  s.slideshow_interval_secs = 9;
  ASSERT_TRUE(DisplaySettings::save(s));

  Reply r = get_settings(Request{}, state);
  // Comparing the raw body pins the exact set of keys and their order, so a newly exposed setting
  // fails here. Fields left unset above appear with their defaults, such as 60 for
  // sync_interval_secs.
  EXPECT_EQ(r.body,
            R"({"album_code":"","device_id":"","display_mode":"Slideshow","display_name":"","kiosk_resize_photo":false,)"
            R"("layout":"DoubleH","location":"store-7","location_id":"","mode":"Both","print_mode":"Race",)"
            R"("qr_mode":"Album","rotation":"LandscapeFlipped","slideshow_interval_secs":9,"sync_interval_secs":60,)"
            R"("webview_url":""})");
  for (const char* secret : {"secret", "ssid", "hidden", "guide"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
}

TEST_F(WebAdminReads, HelpImageIsShownOnlyWhileItsFileIsThere) {
  EXPECT_EQ(answer(get_help_image).dump(), R"({"filename":null,"url":null})");
  DisplaySettings s;
  s.help_image_filename = "guide.webp";
  ASSERT_TRUE(DisplaySettings::save(s));
  // The setting alone isn't enough: the name is saved but no file exists yet.
  EXPECT_EQ(answer(get_help_image).dump(), R"({"filename":null,"url":null})");
  // Four bytes are no complete image, yet they suffice: the reply depends on the file being
  // present, not on its content.
  lumivista::test::write_file(help_images_dir() / "guide.webp", "RIFF");
  EXPECT_EQ(answer(get_help_image).dump(), R"({"filename":"guide.webp","url":"/help-images/guide.webp"})");

  EXPECT_EQ(answer(delete_help_image).dump(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(help_images_dir() / "guide.webp"));
  // Loads the settings again, so this checks what was saved and not a copy in memory.
  EXPECT_FALSE(DisplaySettings::load().help_image_filename);
  EXPECT_TRUE(logs.contains("설명 이미지 삭제됨"));
  // Nothing set: the settings are saved as they are.
  EXPECT_EQ(answer(delete_help_image).dump(), R"({"ok":true})");
}

TEST_F(WebAdminReads, OnlyGuideNamesAreServedOrDeleted) {
  // Gives the name ../printers.json a file whose survival can be checked after the delete.
  PrinterStore store{printers_json_path(), {}};
  ASSERT_TRUE(store.save());
  fs::create_directories(help_images_dir());
  // This file exists inside the folder, so notes.png is refused for its name and not for being
  // absent.
  lumivista::test::write_file(help_images_dir() / "notes.png", "x");
  // The names cover a climb out of the folder, a wrong stem, a wrong extension, a valid name with
  // a path after it, and wrong case.
  for (const std::string name : {"../printers.json", "notes.png", "guide.gif", "guide.png/..", "Guide.png"}) {
    SCOPED_TRACE(name);
    DisplaySettings s;
    s.help_image_filename = name;
    ASSERT_TRUE(DisplaySettings::save(s));
    EXPECT_EQ(answer(get_help_image).dump(), R"({"filename":null,"url":null})");
    // A refused name still answers ok and is cleared from the settings; only the file removal is
    // withheld.
    EXPECT_EQ(answer(delete_help_image).dump(), R"({"ok":true})");
    EXPECT_TRUE(fs::exists(printers_json_path()));
    EXPECT_TRUE(fs::exists(help_images_dir() / "notes.png"));
    EXPECT_FALSE(DisplaySettings::load().help_image_filename);
  }
  for (const char* name : {"guide.png", "guide.jpg", "guide.jpeg", "guide.webp"}) EXPECT_TRUE(is_help_image_filename(name));
}

TEST_F(WebAdminReads, HelpImageDeleteThatCannotRemoveTheFileStillClearsTheSetting) {
  DisplaySettings s;
  s.help_image_filename = "guide.png";
  ASSERT_TRUE(DisplaySettings::save(s));
  // A folder of that name is never removed.
  fs::create_directories(help_images_dir() / "guide.png" / "inside");
  EXPECT_EQ(answer(delete_help_image).dump(), R"({"ok":true})");
  EXPECT_TRUE(fs::exists(help_images_dir() / "guide.png" / "inside"));
  EXPECT_FALSE(DisplaySettings::load().help_image_filename);
  bool warned = false;
  // Only the start of the message is compared, up to the colon after the path, because the error
  // text that follows depends on the system.
  for (const auto& m : logs.messages(log::Level::Warn)) {
    warned |= m.starts_with("설명 이미지 파일 삭제 실패 (" + (help_images_dir() / "guide.png").string() + "): ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(WebAdminReads, HelpImageDeleteWhoseSaveFailsAnswers500) {
  // Even root cannot rename a file over a folder that holds something.
  fs::create_directories(display_settings_path() / "x");
  auto reply = answer(delete_help_image, 500);
  EXPECT_EQ(reply.dump(), R"({"error":"설정 저장 실패: 설정 파일 교체 실패","ok":false})");
  // The success line must not be logged when the save fails.
  EXPECT_FALSE(logs.contains("설명 이미지 삭제됨"));
}

TEST_F(WebAdminReads, DeviceStatus) {
  ScopedEnv name("COMPUTERNAME", "KIOSK-7");
  auto reply = answer(get_device_status);
  EXPECT_EQ(reply["hostname"], "KIOSK-7");
  EXPECT_EQ(reply["platform"], "windows");
  EXPECT_EQ(reply["version"], "0.2.1");
  const std::string ip = reply["ip"];
  // The address depends on the machine running the test, so only its shape is checked: three dots,
  // or the word unknown.
  EXPECT_TRUE(ip == "unknown" || std::count(ip.begin(), ip.end(), '.') == 3) << ip;
  // Catches extra keys only. Indexing a missing key inserts a null, so absent ones are caught by
  // the checks above.
  EXPECT_EQ(reply.size(), 4u);
}

TEST_F(WebAdminReads, DeviceStatusWithoutComputerNameNamesTheHost) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  ASSERT_STRNE(machine.nodename, "");
  ScopedEnv unset("COMPUTERNAME", nullptr);
  EXPECT_EQ(answer(get_device_status)["hostname"], machine.nodename);
  // Only the status reply falls back: a device id made without the
  // variable still names no machine.
  DisplaySettings fresh;
  EXPECT_TRUE(DisplaySettings::ensure_device_id(fresh, FakeClock{}));
  EXPECT_TRUE(fresh.device_id.starts_with("win-win-")) << fresh.device_id;
}

TEST_F(WebAdminReads, WindowsPrintersAreTheSpoolersQueues) {
  TempDir no_ps("lv-no-ps");
  std::string path = no_ps.path().string() + ":/usr/sbin:/usr/bin:/bin";
  // Replaces the inherited PATH instead of extending it, so programs found only in other
  // directories are out of reach. The printer is declared after this and is therefore destroyed
  // while the narrowed PATH still holds.
  ScopedEnv narrowed("PATH", path.c_str());
  lumivista::test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  auto& queue = cups.queue;
  auto names = answer(list_windows_printers)["printers"];
  // Looks for membership, not equality, since the machine may have other queues.
  EXPECT_NE(std::find(names.begin(), names.end(), queue.name()), names.end()) << names.dump();
}

}  // namespace
}  // namespace lumivista::web_admin
