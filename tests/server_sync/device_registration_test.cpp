/*
 * Runs device registration against a local fake HTTP server and checks the request body, the log
 * and the settings file. Each test calls register_device_with_push_service directly with options
 * that point at that server, while the settings live in a temporary folder. The fixture's
 * environment variables have to be set before the call, since the device id is built from the
 * computer name. The cases cover a new id, a stored id, a settings file that can't be read, and a
 * service that is silent or absent.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "fakes/fake_http_server.hpp"
#include "server_sync/device_registration.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::server_sync {
namespace {

using namespace std::chrono_literals;

class DeviceRegistration : public ::testing::Test {
 protected:
  // peer is built before this body runs, so its address is already known here.
  DeviceRegistration() { options.base_url = peer.url("/api"); }

  // Keeps only the registration lines, so other Info messages don't disturb the exact comparisons.
  std::vector<std::string> info_lines(const log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& m : capture.messages(log::Level::Info)) {
      if (m.starts_with("디바이스 서버 등록")) out.push_back(m);
    }
    return out;
  }

  test::TempDir root{"lv-register"};
  // Declared after root because its initializer takes root's path; the other order would use an
  // object not yet built.
  test::ScopedEnv program_data{"ProgramData", root.path().c_str()};
  // The new id must carry this name in lower case, as in "win-kiosk-07-".
  test::ScopedEnv computer{"COMPUTERNAME", "KIOSK-07"};
  test::FakeHttpServer peer;
  DeviceRegistrationOptions options;
};

TEST_F(DeviceRegistration, NewDeviceIdIsSavedAndSentAgainNextTime) {
  // Even a 404 counts as an answer: the id is kept and an Info line is written.
  peer.on("POST", "/api/device/register", test::Reply::text(404, "no"));
  log::Capture capture;

  register_device_with_push_service(options);

  // Read back from the settings, so the request below is compared with the stored id.
  std::string id = DisplaySettings::load().device_id;
  ASSERT_TRUE(id.starts_with("win-kiosk-07-")) << id;
  ASSERT_EQ(peer.request_count(), 1u);
  auto request = *peer.last_request();
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The body is compared as text, so key order and spacing count. The j delimiter is needed
  // because the text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(request.body, R"({"deviceId":")" + id +
                              R"j(","deviceModel":"LumiVista Cpp (Windows)","fcmToken":"polling_only","location":"brightcube"})j");
  EXPECT_EQ(info_lines(capture),
            std::vector<std::string>{"디바이스 서버 등록: device=" + id + ", location=brightcube, status=404 Not Found"});

  register_device_with_push_service(options);
  ASSERT_EQ(peer.request_count(), 2u);
  // An equal body shows that the second call loaded the stored id and did not make another.
  EXPECT_EQ(peer.requests()[1].body, request.body);
}

TEST_F(DeviceRegistration, AnyAnswerIsLoggedWithItsStatus) {
  DisplaySettings s;
  s.location = "강남점";
  s.device_id = "dev-1";
  ASSERT_TRUE(DisplaySettings::save(s));
  for (int status : {200, 500}) {
    peer.on("POST", "/api/device/register", test::Reply::json(status, "{}"));
    // A new capture for each status leaves exactly one line to compare.
    log::Capture capture;
    register_device_with_push_service(options);
    EXPECT_EQ(info_lines(capture), std::vector<std::string>{fmt::format(
                                       "디바이스 서버 등록: device=dev-1, location=강남점, status={}",
                                       status == 200 ? "200 OK" : "500 Internal Server Error")});
    EXPECT_EQ(peer.last_request()->body,
              R"j({"deviceId":"dev-1","deviceModel":"LumiVista Cpp (Windows)","fcmToken":"polling_only","location":"강남점"})j");
  }
}

// The display program's start registers the device, making a device id when
// there is none: a settings file with one wrong letter must come out of that
// as it went in, PIN hash and all, not as the defaults with a new id; and an
// id that could not be stored is not registered (the next start would make
// another), the log says why.
TEST_F(DeviceRegistration, StartLeavesAnUnusableSettingsFileAsItIsAndRegistersNoUnstoredId) {
  peer.on("POST", "/api/device/register", test::Reply::json(200, "{}"));
  std::filesystem::create_directories(data_dir());
  const std::string text =
      R"({"mode":"Print","album_code":"","layout":"Single","location":"강남점","pin_hash":"pbkdf2$1$s$h","api_key":"",)"
      R"("rotation":"Portrait","slideshow_interval_secs":5,"wifi_password":"w","print_mode":"Rase"})";
  test::write_file(display_settings_path(), text);
  log::Capture capture;
  register_device_with_push_service(options);
  // No request at all: the failure to store the id must stop the call before it sends anything.
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(test::read_file(display_settings_path()), text);
  EXPECT_TRUE(capture.contains("디바이스 서버 등록 안 함: device_id 저장 실패 — 설정 파일을 읽을 수 없어 덮어쓰지 않음: " +
                               display_settings_path().string()));
  EXPECT_TRUE(info_lines(capture).empty());
}

TEST_F(DeviceRegistration, UnreachableOrSilentServiceGivesOneWarning) {
  peer.on("POST", "/api/device/register", [](const test::RecordedRequest&) {
    test::Reply r = test::Reply::text(200, "late");
    r.delay = 2s;
    return r;
  });
  // The copy keeps the fake server's address, where the 2 s answer far exceeds the 100 ms timeout.
  // The other options point at a port where nothing is expected to listen.
  DeviceRegistrationOptions silent = options;
  silent.timeout = 100ms;
  DeviceRegistrationOptions refused;
  refused.base_url = "http://127.0.0.1:1/api";
  for (const auto* o : {&silent, &refused}) {
    log::Capture capture;
    register_device_with_push_service(*o);
    auto warnings = capture.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    // A timeout and a refused connection must give the same text, apart from the address.
    EXPECT_EQ(warnings[0], "디바이스 서버 등록 실패: error sending request for url (" + o->base_url + "/device/register)");
    EXPECT_TRUE(info_lines(capture).empty());
  }
}

}  // namespace
}  // namespace lumivista::server_sync
