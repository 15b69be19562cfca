// The operator's routes called directly: the push-print store code saved to
// config.toml and reported to a fake push-print server, the store assignment
// and store list against a fake central server, the album routes, the
// settings save, the help-image upload through the router, and the display
// pause, power, exit and restart actions against stub programs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fakes/power_recorder.hpp"
#include "kiosk_fixture.hpp"
#include "platform/env.hpp"
#include "reply_support.hpp"
#include "stub_programs.hpp"
#include "support/child_process.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"
#include "support/own_pids.hpp"
#include "web_admin/auth.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/request_readers.hpp"
#include "web_admin/router.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;
using lumivista::test::write_file;
using test::body_of;
using test::json_of;
using test::request;
using namespace std::chrono_literals;
using FakeReply = lumivista::test::Reply;


// A request with a JSON body already read, as the router hands it over.
Request json_request(std::string method, std::string target, std::string_view body) {
  // The same text goes in twice, as the raw body and parsed into r.json. Text that does not parse
  // leaves r.json as request() made it, so a handler called directly sees no parsed document.
  Request r = request(std::move(method), std::move(target), {{"Content-Type", "application/json"}}, std::string(body));
  auto doc = parse_json_document(body);
  if (doc) r.json = std::move(*doc);
  return r;
}

// Each test in a working folder of its own, with the executable's folder
// (where the pause marker lives) another one.
class OperatorRoutes : public test::KioskFixture {
 protected:
  // The two folders must exist before the working folder moves. From then on the relative name
  // config.toml means root/cwd, while whatever is looked up beside the executable means root/exe.
  // The executable itself is never created; its path is enough.
  OperatorRoutes() {
    fs::create_directories(root / "cwd");
    fs::create_directories(root / "exe");
    fs::current_path(root / "cwd");
    platform::set_executable_path_for_tests(root / "exe" / "lumivista-display.exe");
    state.reload_flag = make_shared_flag(false);
    // Half a second keeps the late-answer case short: the fake server there waits 2 s, well past
    // this limit, so the report gives up first.
    peers().push_report_timeout = 500ms;
  }
  // Runs before the base fixture's destructor, so the process has left root/cwd by the time the
  // base cleans up. The working folder belongs to the whole process and would otherwise carry over
  // into the next test.
  ~OperatorRoutes() override {
    fs::current_path(old_cwd);
    platform::set_executable_path_for_tests(std::nullopt);
  }
  // Absolute name of the file the code under test reaches as plain config.toml. It stays right
  // whatever the working folder is.
  fs::path config_file() const { return root / "cwd" / "config.toml"; }
  fs::path marker() const { return root / "exe" / "launcher.pause"; }

  // As a member initializer this is read before the constructor's body runs, so it holds the
  // folder from before the change. Setting it after current_path(root / "cwd") would make the
  // destructor restore the wrong one.
  fs::path old_cwd = fs::current_path();
};

// A whole file as the writer makes it, with a comment and a section of the
// operator's own that a save drops.
std::string hand_edited(const std::string& server) {
  // The location "old" is what a save without a usable location must keep. The interval of 60 and
  // cooldown of 3000 are set here so that the written layout can be compared in full.
  Config c;
  c.push_print = PushPrintConfig{server, "dev-1", "old", 60, 3000};
  c.central = CentralConfig{"https://central.example"};
  return "# the operator's own notes\n" + config_to_toml(c) + "\n[extra]\nx = 1\n";
}

// A config.toml with this [push_print] text in place of the written one.
std::string with_push_print(std::string_view push) {
  // TOML lets a table be defined once, so the appended [push_print] relies on a default Config
  // writing no such section of its own. Keys left out of the given text stay absent from the file.
  Config c;
  std::string text = config_to_toml(c);
  return text + "\n[push_print]\n" + std::string(push);
}

// Each case saves over a fresh hand_edited() file and is checked in four places: the reply, the
// request the fake server received, the log, and the file read back. ok stays true even when the
// report fails, since it speaks for the file and server_synced for the server.
TEST_F(OperatorRoutes, PushConfigSavesInTheFixedLayoutAndReportsTheCode) {
  lumivista::test::FakePushPrintServer push;
  const std::string put = push.location_path("dev-1");
  // The field stored is both the location expected in the file afterwards and, where a report is
  // sent, the location expected in its body.
  struct Case {
    const char* name;
    std::string body;
    std::optional<FakeReply> answer;  // none: no report expected
    bool synced;
    std::string stored;
  } cases[] = {
      {"200 counts as synced", R"({"location":"S-1"})", FakeReply::json(200, "{}"), true, "S-1"},
      {"204 too", R"({"location":""})", FakeReply::text(204, ""), true, ""},
      {"404 is not synced", R"({"location":"S-2"})", FakeReply::json(404, "{}"), false, "S-2"},
      {"a late answer is not synced", R"({"location":"S-3"})",
       [] {
         // A correct 200 that comes too late: the 2 s delay is four times the 500 ms report
         // timeout, so it must count as not synced although the file is saved.
         FakeReply r = FakeReply::json(200, "{}");
         r.delay = 2s;
         return r;
       }(),
       false, "S-3"},
      {"no location: rewritten, no report", R"({})", std::nullopt, false, "old"},
      {"a number is no location", R"({"location":5})", std::nullopt, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Trailing slashes of server_url are dropped before the path.
    write_file(config_file(), hand_edited(push.base_url() + "//"));
    // One fake server serves all the cases, so earlier requests are dropped first. Otherwise the
    // second case would count two PUTs where one is expected.
    push.clear_requests();
    if (c.answer) push.script("PUT", put, {*c.answer});
    log::Capture cap;
    auto reply = json_of(save_push_config(json_request("POST", "/api/push-config", c.body), state));
    EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"server_synced", c.synced}}));
    auto sent = push.requests("PUT", put);
    // Asserted, not just expected, because sent[0] is read next and an empty list would be read
    // out of bounds.
    ASSERT_EQ(sent.size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"location", c.stored}}));
    }
    EXPECT_TRUE(cap.contains("운영자: FCM location 저장됨"));
    EXPECT_TRUE(cap.contains("설정 저장 완료: config.toml"));
    auto config = Config::read("config.toml");
    ASSERT_TRUE(config);
    // The empty string is a real value here: the 204 case stores "" over "old", while a missing or
    // numeric location leaves "old" in place.
    EXPECT_EQ(config->push_print->location, c.stored);
  }
  // The last save: the fixed layout, comments and [extra] gone, [central] kept after [admin].
  EXPECT_EQ(read_file(config_file()), fmt::format(R"([bixolon]
cups_printer_name = "SLP-DX423"
label_width = 1200
label_height = 1800
density = 14
speed = 3
gap = 20
com_port = "COM1"
baud_rate = 115200

[image_processing]
gamma = 0.800000011920929
contrast = 1.399999976158142
edge_strength = 1.2000000476837158
enable_dithering = true
enable_edge_enhancement = true
skip_resize = false

[woosim]
max_image_width = 384
command_delay_ms = 150
image_delay_ms = 400
max_retry_count = 3

[push_print]
server_url = "{}//"
device_id = "dev-1"
location = "old"
poll_interval_secs = 60
cooldown_ms = 3000

[admin]
port = 18099

[central]
base_url = "https://central.example"
)",
                                                  push.base_url()));
}

// Three states of the disk in turn: a file here that does not parse, a file only beside the
// executable, and none at all. Each step removes the file of the step before, since a leftover
// would change which file is found.
TEST_F(OperatorRoutes, PushConfigNeverReplacesAnUnreadableFileAndSavesWhereItWasFound) {
  // A key with no value after the equals sign is not valid TOML, so the read fails as a whole and
  // not just for this key.
  const std::string broken = "[push_print]\nlocation = \n";
  write_file(config_file(), broken);
  auto reply = json_of(save_push_config(json_request("POST", "/api/push-config", R"({"location":"x"})"), state));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("config.toml 을 읽을 수 없어 저장하지 않았습니다: "))
      << reply;
  // The comparison is byte for byte: a failed save must leave the operator's text as it was, so
  // that it can still be mended by hand.
  EXPECT_EQ(read_file(config_file()), broken);

  // Only beside the executable: saved back there, none made here.
  fs::remove(config_file());
  // The device_id is empty and no fake push-print server runs in this test. The answer is still ok
  // with server_synced false, so the save does not depend on a report.
  write_file(root / "exe" / "config.toml", with_push_print("device_id = \"\"\n"));
  reply = json_of(save_push_config(json_request("POST", "/api/push-config", R"({"location":"x"})"), state));
  EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"server_synced", false}}));
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_NE(read_file(root / "exe" / "config.toml").find("location = \"x\""), std::string::npos);

  // No file anywhere: a new one here, with a full [push_print].
  fs::remove(root / "exe" / "config.toml");
  reply = json_of(save_push_config(json_request("POST", "/api/push-config", R"({"location":"y"})"), state));
  EXPECT_EQ(reply["ok"], true);
  auto config = Config::read("config.toml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->push_print->location, "y");
  // The request named only a location, so the 60 seconds come from the defaults filled in for the
  // new section.
  EXPECT_EQ(config->push_print->poll_interval_secs, 60u);
}

// Tells a missing file from a section with a missing key. Without config.toml all three values are
// empty, the address too; with a [push_print] that has no server_url, the built-in default address
// is shown.
TEST_F(OperatorRoutes, PushConfigRead) {
  EXPECT_EQ(json_of(get_push_config(request("GET", "/api/push-config"), state)),
            (nlohmann::json{{"device_id", ""}, {"location", ""}, {"server_url", ""}}));
  write_file(config_file(), with_push_print("device_id = \"d\"\nlocation = \"L\"\n"));
  EXPECT_EQ(json_of(get_push_config(request("GET", "/api/push-config"), state)),
            (nlohmann::json{{"device_id", "d"}, {"location", "L"}, {"server_url", PushPrintConfig::default_server_url()}}));
}

// Follows one kiosk through the assignment: no device id yet, a setup request that creates and
// stores one, polls that stay pending, and then a configured answer whose values land in the
// settings. Later steps rely on what earlier ones stored, so their order matters.
TEST_F(OperatorRoutes, StoreSetupThenStatusEndsConfigured) {
  EXPECT_EQ(json_of(poll_setup_status(request("GET", "/api/device/setup-status"), state)),
            (nlohmann::json{{"ok", false}, {"status", "no_device_id"}}));
  // The poll without a device id is answered locally. The central server has nothing to look up
  // until the kiosk has a name.
  EXPECT_TRUE(central.requests().empty());

  central.on("POST", "/api/device/setup", FakeReply::json(200, R"({"success":true})"));
  auto setup = json_of(request_store_setup(request("POST", "/api/device/request-setup"), state));
  ASSERT_EQ(setup["ok"], true) << setup;
  const std::string id = setup["device_id"];
  EXPECT_TRUE(id.starts_with("win-"));
  // The id in the answer must be the one on disk, since later polls identify the kiosk by the
  // stored one.
  EXPECT_EQ(DisplaySettings::load().device_id, id);
  auto sent = central.requests("POST", "/api/device/setup");
  ASSERT_EQ(sent.size(), 1u);
  // No location is stored yet, so "brightcube" goes out in its place, both at the top level and
  // inside device_info.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            (nlohmann::json{{"device_id", id},
                            {"device_info", {{"location", "brightcube"}, {"model", "Windows"}, {"version", "0.2.1"}}},
                            {"location", "brightcube"}}));

  struct Case {
    const char* name;
    std::string answer;
    nlohmann::json reply;
  } pending[] = {
      {"not known", R"({"success":false})", {{"ok", true}, {"status", "pending"}}},
      {"no setup", R"({"success":true})", {{"ok", true}, {"status", "pending"}}},
      {"no location_id", R"({"success":true,"setup":{"location":"L"}})", {{"ok", true}, {"status", "pending"}}},
      {"configured without a name", R"({"success":true,"setup":{"location":"L","location_id":"7"}})",
       {{"display_name", ""}, {"location", "L"}, {"location_id", "7"}, {"ok", true}, {"status", "configured"}}},
      {"configured", R"({"success":true,"setup":{"location":"gangnam","location_id":"42","display_name":"강남점"}})",
       {{"display_name", "강남점"}, {"location", "gangnam"}, {"location_id", "42"}, {"ok", true}, {"status", "configured"}}},
  };
  for (const auto& c : pending) {
    SCOPED_TRACE(c.name);
    // Every answer here carries status 404, the configured ones too. That shows the poll judges by
    // the body's success and setup fields and not by the HTTP status.
    central.on("GET", "/api/device/setup", FakeReply::json(404, c.answer));
    EXPECT_EQ(json_of(poll_setup_status(request("GET", "/api/device/setup-status"), state)), c.reply);
  }
  // Two of the cases are configured answers. The first stored "L" and "7", the second "gangnam"
  // and "42", so finding the latter shows that a new assignment replaces the earlier one.
  auto s = DisplaySettings::load();
  EXPECT_EQ(s.location, "gangnam");
  EXPECT_EQ(s.location_id, "42");
  EXPECT_EQ(s.display_name, "강남점");
  EXPECT_EQ(central.requests("GET", "/api/device/setup").back().query, "device_id=" + id);

  // A refusal without a reason gets the general text for an unknown error; with an error string,
  // as in the next step, the server's own words are passed on.
  central.on("POST", "/api/device/setup", FakeReply::json(200, R"({"success":false})"));
  EXPECT_EQ(json_of(request_store_setup(request("POST", "/api/device/request-setup"), state)),
            (nlohmann::json{{"error", "알 수 없는 오류"}, {"ok", false}}));
  central.on("POST", "/api/device/setup", FakeReply::json(200, R"({"success":false,"error":"거부됨"})"));
  EXPECT_EQ(json_of(request_store_setup(request("POST", "/api/device/request-setup"), state))["error"], "거부됨");
  // The stored location is sent now.
  EXPECT_EQ(nlohmann::json::parse(central.requests("POST", "/api/device/setup").back().body)["location"], "gangnam");
}

// A device id is sent only once it is stored: while the settings cannot
// take a new one, a tap answers the save's reason (as a settings save does
// in that state) and sends nothing; with a file that reads, every tap sends
// the one stored id.
TEST_F(OperatorRoutes, StoreSetupSendsOnlyAStoredDeviceId) {
  // The taps go through the router, which asks for a token, so a token set has to be in the state
  // before the router is built from it.
  state.tokens = std::make_shared<TokenSet>();
  const std::string token = state.tokens->issue().value();
  Router router = build_admin_router(state, (root / "albums").string());
  // Builds a new request for each tap and sends it the whole way through the router, so the
  // sign-in check and the handler both take part.
  auto tap = [&] {
    Request r = request("POST", "/api/device/request-setup");
    r.headers.add("X-Auth-Token", token);
    return json_of(router.handle(r));
  };
  central.on("POST", "/api/device/setup", FakeReply::json(200, R"({"success":true})"));
  const fs::path file = display_settings_path();
  // The mode is what makes this text unreadable: the last part of the test swaps that one word and
  // the same file then loads. The pin_hash "h" is there to show later that nothing else is lost.
  const std::string unreadable =
      R"({"mode":"Gallery3D","album_code":"","layout":"Single","location":"gangnam","pin_hash":"h","api_key":"",)"
      R"("rotation":"Portrait","slideshow_interval_secs":5,"device_id":""})";
  // Each case puts one obstacle at the settings path and names the exact reason expected, the
  // file's path included where the message carries it.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"a file this version cannot read", [&] { write_file(file, unreadable); },
       "설정 파일을 읽을 수 없어 덮어쓰지 않음: " + file.string()},
      {"a folder in the file's place", [&] { fs::create_directories(file / "keep"); }, "설정 파일 교체 실패"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all and not remove, because the path may hold a folder with something inside. It also
    // clears what the previous case left, so each obstacle stands alone.
    fs::remove_all(file);
    c.make();
    const nlohmann::json refused = {{"error", c.error}, {"ok", false}};
    // The answer is asked for twice because an id made by the first tap but not stored might
    // otherwise slip out with the second. Both must be refused with the same text.
    EXPECT_EQ(tap(), refused);
    EXPECT_EQ(tap(), refused);
    EXPECT_EQ(json_of(save_display_settings(json_request("POST", "/api/settings", "{}"), state)), refused);
    EXPECT_TRUE(central.requests("POST", "/api/device/setup").empty());
    // The poll sees no id either, so a refused tap leaves no half-made identity behind.
    EXPECT_EQ(json_of(poll_setup_status(request("GET", "/api/device/setup-status"), state)),
              (nlohmann::json{{"ok", false}, {"status", "no_device_id"}}));
    // Only the first case has a file whose text can be compared. In the second the path is a
    // folder and reading it would mean nothing.
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_file(file), unreadable);
    }
  }

  fs::remove_all(file);
  // Replaces the nine characters of "Gallery3D" with "Print", which gives a file that loads, still
  // with an empty device_id. find() works on the constant text and replace() on a copy.
  write_file(file, std::string(unreadable).replace(unreadable.find("Gallery3D"), 9, "Print"));
  std::vector<std::string> answered;
  for (int i = 0; i < 3; ++i) {
    auto reply = tap();
    ASSERT_EQ(reply["ok"], true) << reply;
    answered.push_back(reply["device_id"]);
  }
  const std::string stored = DisplaySettings::load().device_id;
  EXPECT_TRUE(stored.starts_with("win-")) << stored;
  // All three answers must equal the id on disk. A handler that made a new id for each tap would
  // give three different ones here.
  EXPECT_EQ(answered, std::vector<std::string>(3, stored));
  auto sent = central.requests("POST", "/api/device/setup");
  // The two refused cases sent nothing, so exactly the three good taps are counted, without
  // clearing the fake server in between.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(nlohmann::json::parse(r.body)["device_id"], stored);
  // Storing the device id rewrites the settings file, and the PIN set before must survive that.
  EXPECT_EQ(DisplaySettings::load().pin_hash, "h");
}

// Five entries go in and three come out. Those whose location is missing or not a string are
// dropped. An empty or missing display_name falls back to the location, a count of -3 becomes 0,
// and 2.0 becomes 0 too because it is not an integer.
TEST_F(OperatorRoutes, PublicStoresMapAsTheKioskPageNeedsThem) {
  central.stores_list_reply(FakeReply::json(200, R"({"stores":[
      {"location":"x","display_name":"","item_count":-3},
      {"display_name":"no code","item_count":4},
      {"location":"y","display_name":"와이","item_count":12},
      {"location":"z","item_count":2.0},
      {"location":7}]})"));
  EXPECT_EQ(json_of(list_public_stores(request("GET", "/api/kiosk/stores"), state)),
            nlohmann::json::parse(R"({"stores":[{"item_count":0,"location":"x","name":"x"},
                                               {"item_count":12,"location":"y","name":"와이"},
                                               {"item_count":0,"location":"z","name":"z"}]})"));
  // An answer that is no JSON at all still gives the page a list, an empty one, instead of an
  // error.
  central.stores_list_reply(FakeReply::text(200, "<html>"));
  EXPECT_EQ(json_of(list_public_stores(request("GET", "/api/kiosk/stores"), state)), (nlohmann::json{{"stores", nlohmann::json::array()}}));
}

// Runs a whole sync against the fake server, then fetches each listed picture through the router,
// so the addresses in the list are tested against the folder they are served from and not just as
// text.
TEST_F(OperatorRoutes, AlbumSyncListsAndServesTheCachedAlbums) {
  using nlohmann::json;
  central.location_reply("brightcube", FakeReply::json(200, json{{"success", true},
                                                                 {"albums",
                                                                  {{{"album_id", "A"}, {"device_sync", 1}},
                                                                   {{"album_id", "E"}, {"device_sync", 1}}}}}
                                                                .dump()));
  central.album_reply("A", FakeReply::json(200, json{{"success", true},
                                                     {"album", {{"album_name", "Wedding"}}},
                                                     {"items",
                                                      {{{"id", 1}, {"image_url", "/media/1.jpg"}},
                                                       {{"id", 2}, {"image_url", "/media/2.jpg"}}}}}
                                                    .dump()));
  // Album E has no items member at all. It still counts as an album, with 0 pictures, and does not
  // make the sync fail.
  central.album_reply("E", FakeReply::json(200, R"({"success":true,"album":{"album_name":"Empty"}})"));
  central.media("/media/1.jpg");
  central.media("/media/2.jpg");

  log::Capture cap;
  auto reply = json_of(sync_albums(request("POST", "/api/albums/sync"), state));
  EXPECT_EQ(reply, (json{{"albums", {"Wedding (2장)", "Empty (0장)"}}, {"count", 2}, {"ok", true}}));
  EXPECT_TRUE(cap.contains("앨범 동기화 시작: location=brightcube"));
  // The flag is how a finished sync tells the kiosk to load its pictures again.
  EXPECT_TRUE(state.reload_flag->get());

  auto local = json_of(list_local_albums(request("GET", "/api/albums"), state));
  // The sync used "brightcube" because no location was set, yet the stored location is still
  // empty. The fallback is used for the request and not saved.
  EXPECT_EQ(local["location"], "");
  ASSERT_EQ(local["albums"].size(), 2u);
  // Every address is served by the site's /albums folder.
  Router router = build_admin_router(state, (data_dir() / "albums").string());
  // Counts the fetches so that the loop cannot pass by doing nothing: with empty image lists the
  // checks inside would never run. Wedding gives 2 and Empty gives 0, so 2 is expected below.
  size_t fetched = 0;
  for (const auto& album : local["albums"]) {
    EXPECT_EQ(album["image_count"], album["images"].size());
    for (const auto& address : album["images"]) {
      Request get = request("GET", address.get<std::string>());
      auto served = router.handle(get);
      EXPECT_EQ(served.status, 200) << address;
      EXPECT_EQ(served.headers.value("X-Content-Type-Options"), "nosniff");
      ++fetched;
    }
  }
  EXPECT_EQ(fetched, 2u);

  // A failed sync answers the error and still reloads the kiosk.
  state.reload_flag->set(false);
  // The fake server was given no answer for this location, so the sync fails at its first step,
  // the store lookup.
  settings([](DisplaySettings& s) { s.location = "nowhere"; });
  reply = json_of(sync_albums(request("POST", "/api/albums/sync"), state));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("매장 API 실패: ")) << reply;
  EXPECT_TRUE(state.reload_flag->get());
}

// Two threads ask for a sync at the same moment. Both must get a full answer, but their work must
// not overlap.
TEST_F(OperatorRoutes, TwoAlbumSyncsRunOneAfterTheOther) {
  central.location_reply("brightcube", FakeReply::json(200, R"({"success":true})"));
  // Each store answer is held for 300 ms. If both syncs ran at once, their requests would meet in
  // that window and the fake server would count two at a time.
  central.hold_location_replies(300ms);
  std::vector<nlohmann::json> replies(2);
  // The vector was given its two elements beforehand, and each thread writes its own, so no lock
  // is needed; the joins below come before anything is read.
  std::thread a([&] { replies[0] = json_of(sync_albums(request("POST", "/api/albums/sync"), state)); });
  std::thread b([&] { replies[1] = json_of(sync_albums(request("POST", "/api/albums/sync"), state)); });
  a.join();
  b.join();
  // Two queries mean that the second caller ran a sync of its own after waiting, and was not
  // handed the first one's result.
  EXPECT_EQ(central.stores_queries().size(), 2u);
  EXPECT_EQ(central.most_location_replies_at_once(), 1);
  for (const auto& r : replies) EXPECT_EQ(r["count"], 0) << r;
}

// Goes through the ways a store is looked up: not at all without an assignment, by location_id
// when there is one, and by location code when the id is empty.
TEST_F(OperatorRoutes, StoreAlbumsFromTheCentralServer) {
  EXPECT_EQ(json_of(list_store_albums(request("GET", "/api/albums/server"), state)),
            (nlohmann::json{{"error", "매장이 배정되지 않았습니다. 먼저 매장 배정을 진행하세요."}, {"ok", false}}));
  EXPECT_TRUE(central.requests().empty());

  // Both are set, but an answer is prepared only for the id, so a good reply shows that the id is
  // preferred.
  settings([](DisplaySettings& s) {
    s.location = "code";
    s.location_id = "42";
  });
  // The status is 500 while the body says success, and the body wins. The store's display_name is
  // null, so its location "강남" becomes the name, ahead of the "code" in the settings.
  central.location_id_reply("42", FakeReply::json(500, R"({"success":true,"store":{"display_name":null,"location":"강남"},
      "albums":[{"album_id":"a","device_sync":1,"item_count":3},{"album_id":"b","device_sync":0},
                {"album_id":"c","device_sync":true},{"album_id":"d","device_sync":1.0},{"album_id":"e"},7]})"));
  auto reply = json_of(list_store_albums(request("GET", "/api/albums/server"), state));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["store_name"], "강남");
  // All six entries count, even the bare number 7. Enabled is stricter: of 1, 0, true, 1.0, a
  // missing value and the 7, only the integer 1 counts, which gives 1.
  EXPECT_EQ(reply["total"], 6);
  EXPECT_EQ(reply["sync_enabled"], 1);
  EXPECT_EQ(reply["albums"][0], nlohmann::json::parse(R"({"album_id":"a","album_name":null,"album_type":null,
      "device_sync":1,"item_count":3})"));
  // Index 5 is the bare 7. It still becomes a row, with null where a value would be, so the row
  // count agrees with total.
  EXPECT_EQ(reply["albums"][5]["album_id"], nullptr);

  // Without an id the code is used. The answer has no store object, so the name falls back to the
  // code, and albums given as an object is treated as an empty list.
  settings([](DisplaySettings& s) { s.location_id.clear(); });
  central.location_reply("code", FakeReply::json(200, R"({"success":true,"albums":{}})"));
  reply = json_of(list_store_albums(request("GET", "/api/albums/server"), state));
  EXPECT_EQ(reply, (nlohmann::json{{"albums", nlohmann::json::array()}, {"ok", true}, {"store_name", "code"},
                                   {"sync_enabled", 0}, {"total", 0}}));
  central.location_reply("code", FakeReply::json(200, R"({"success":false})"));
  EXPECT_EQ(json_of(list_store_albums(request("GET", "/api/albums/server"), state))["error"], "서버 응답 실패");
}

// Each case starts from the same stored settings, sends one body and compares the whole result
// with that start plus the listed change. A key that slipped through, or a field lost in the save,
// fails the comparison.
TEST_F(OperatorRoutes, SettingsSaveTakesEachKeyOnlyByItsKind) {
  settings([](DisplaySettings& s) {
    s.pin_hash = "HASH";
    s.device_id = "dev";
  });
  // Taken after the PIN hash and device id are set, so both are part of the comparison and a body
  // that tries to overwrite them is noticed.
  const DisplaySettings before = DisplaySettings::load();
  struct Case {
    const char* name;
    std::string body;
    // Applied to a copy of the starting settings. An empty function therefore says that nothing
    // may change, which is the expectation for values of the wrong kind.
    std::function<void(DisplaySettings&)> expect;  // the change from `before`
  } cases[] = {
      {"the switch only", R"({"kiosk_resize_photo":true})", [](DisplaySettings& s) { s.kiosk_resize_photo = true; }},
      {"interval 0 is stored", R"({"slideshow_interval_secs":0,"sync_interval_secs":18446744073709551615})",
       [](DisplaySettings& s) {
         // Zero is stored as sent, with no lower bound applied at the save. The other interval is
         // 2^64 - 1, the largest unsigned 64-bit value, which must pass without wrapping or
         // becoming a fraction.
         s.slideshow_interval_secs = 0;
         s.sync_interval_secs = 18446744073709551615u;
       }},
      {"wrong kinds change nothing",
       R"({"slideshow_interval_secs":"10","sync_interval_secs":-5,"kiosk_resize_photo":1,"mode":"print",
           "album_code":3,"layout":{"Quad":1},"rotation":null})",
       [](DisplaySettings&) {}},
      {"a fraction is no integer", R"({"slideshow_interval_secs":2.5})", [](DisplaySettings&) {}},
      {"variants by name, or a one-member object with null",
       R"({"mode":"Both","layout":{"DoubleH":null},"rotation":"LandscapeFlipped","qr_mode":"Each",
           "print_mode":"NarrowFirst"})",
       [](DisplaySettings& s) {
         // Names must match exactly: "Both" is taken here, while "print" in small letters changed
         // nothing in an earlier case. DoubleH comes in the object form.
         s.mode = KioskMode::Both;
         s.layout = PhotoLayout::DoubleH;
         s.rotation = ScreenRotation::LandscapeFlipped;
         s.qr_mode = QrMode::Each;
         s.print_mode = PrintMode::NarrowFirst;
       }},
      {"strings unchanged, the empty one too",
       R"({"display_mode":"WebView","webview_url":"","album_code":" a ","location":"L"})",
       [](DisplaySettings& s) {
         // The text is stored as it came: the spaces around "a" stay, and an empty webview_url is
         // accepted as a value.
         s.display_mode = DisplayMode::WebView;
         s.album_code = " a ";
         s.location = "L";
       }},
      {"keys outside the twelve are ignored", R"({"device_id":"x","pin_hash":"x","location_id":"x"})",
       [](DisplaySettings&) {}},
      {"an array", "[1]", [](DisplaySettings&) {}},
      {"null", "null", [](DisplaySettings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the starting settings back before each case, so that one case's changes cannot hide or
    // cause those of the next.
    ASSERT_TRUE(DisplaySettings::save(before));
    state.reload_flag->set(false);
    log::Capture cap;
    EXPECT_EQ(json_of(save_display_settings(json_request("POST", "/api/settings", c.body), state)),
              (nlohmann::json{{"ok", true}}));
    // Holds for each case, also for bodies that change nothing such as [1] and null: the save
    // always runs, answers ok and asks for a reload.
    EXPECT_TRUE(state.reload_flag->get());
    EXPECT_TRUE(cap.contains("웹에서 설정 저장됨"));
    DisplaySettings expected = before;
    c.expect(expected);
    EXPECT_EQ(DisplaySettings::load(), expected);
  }
}

// Most uploads call the handler directly to see its own answers. The router is used where it
// decides the outcome: the size limit and the serving of the image.
TEST_F(OperatorRoutes, HelpImageUploadThroughTheRouter) {
  state.tokens = std::make_shared<TokenSet>();
  const std::string token = state.tokens->issue().value();
  Router router = build_admin_router(state, (root / "albums").string());
  const fs::path dir = help_images_dir();
  // Hands the request straight to the handler, so neither the token check nor the route's size
  // limit applies to these uploads.
  auto upload = [&](std::string query, std::string body) {
    Request r = request("POST", "/api/help-image/upload" + query, {{"Content-Type", "application/octet-stream"}},
                        std::move(body));
    return upload_help_image(r, state);
  };
  EXPECT_EQ(upload("?ext=gif", "").status, 400);
  EXPECT_EQ(json_of(upload("", "x"))["error"], "ext 는 png|jpg|jpeg|webp 중 하나여야 합니다");
  EXPECT_EQ(json_of(upload("?ext=png", ""))["error"], "본문이 비어있습니다");
  // Two ext values are refused outright, although each one alone would be accepted, so neither the
  // first nor the last silently wins.
  EXPECT_EQ(upload("?ext=png&ext=jpg", "x").status, 400);

  // Images from earlier uploads under other extensions, plus a stranger. An upload must remove the
  // former, as one guide image is kept at a time, and leave the latter alone.
  write_file(dir / "guide.jpg", "old jpg");
  write_file(dir / "guide.webp", "old webp");
  write_file(dir / "notes.txt", "other");
  // Exactly the limit must still pass; together with the request one byte longer below, this pins
  // the boundary from both sides.
  const std::string exact(kHelpImageLimit, 'i');
  // The capital PNG is accepted and turned into small letters, so the stored name, the address and
  // the setting all say guide.png.
  auto reply = upload("?ext=PNG", exact);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json_of(reply), (nlohmann::json{{"filename", "guide.png"}, {"ok", true}, {"size", kHelpImageLimit},
                                            {"url", "/help-images/guide.png"}}));
  EXPECT_EQ(read_file(dir / "guide.png"), exact);
  EXPECT_FALSE(fs::exists(dir / "guide.jpg"));
  EXPECT_FALSE(fs::exists(dir / "guide.webp"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(DisplaySettings::load().help_image_filename, "guide.png");

  // One byte more is refused by the route's limit, in the JSON form.
  Request big = request("POST", "/api/help-image/upload?ext=png", {{"Content-Type", "application/octet-stream"}},
                        exact + "i");
  // With a token the request gets past the sign-in check, so the 413 can only come from its size.
  big.headers.add("X-Auth-Token", token);
  auto refused = router.handle(big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(json_of(refused)["error"], "10MB 이하만 허용됩니다");

  // jpeg over jpg: different names, the jpg goes; the image is served with its type.
  write_file(dir / "guide.jpg", "jpg");
  // The body is plain text and is accepted: the ext value decides the kind, and the bytes are not
  // examined.
  EXPECT_EQ(upload("?ext=jpeg", "not an image").status, 200);
  EXPECT_FALSE(fs::exists(dir / "guide.jpg"));
  // This was the picture uploaded earlier in the test, now replaced by guide.jpeg.
  EXPECT_FALSE(fs::exists(dir / "guide.png"));
  // Carries no token: the kiosk's help picture is served without signing in.
  Request get = request("GET", "/help-images/guide.jpeg");
  auto served = router.handle(get);
  EXPECT_EQ(served.headers.value("Content-Type"), "image/jpeg");
  EXPECT_EQ(served.headers.value("X-Content-Type-Options"), "nosniff");

  // A settings save that fails leaves the earlier setting and image be.
  const fs::path settings_file = data_dir() / "display_settings.json";
  fs::remove(settings_file);
  // A folder with something in it takes the settings file's place, so a save cannot put a file
  // there. The plain remove before it is needed because the path held a file until now.
  fs::create_directories(settings_file / "blocked");
  write_file(dir / "guide.jpeg", "kept");
  reply = upload("?ext=webp", "new");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("설정 저장 실패: "));
  // The old picture may go only once the setting names the new one. Removing it first would leave
  // the setting pointing at nothing when the save fails, as it does here.
  EXPECT_EQ(read_file(dir / "guide.jpeg"), "kept");
}

// Starts a stub as the display, pauses, and checks both halves: the marker and the reply come at
// once, the end of the program about a second later.
TEST_F(OperatorRoutes, PauseWritesTheMarkerAndEndsTheDisplayASecondLater) {
  test::StubBin bin;
  // The display is ended by its program name, so the test's own pid in that name keeps test runs
  // side by side from ending each other's stubs.
  const std::string display = fmt::format("lv-display-{}.exe", ::getpid());
  bin.add(display);
  ASSERT_TRUE(platform::spawn_detached(platform::Command((bin / display).string())));
  ASSERT_TRUE(bin.wait_for_starts(display, 1));
  const pid_t pid = bin.starts(display).front();
  auto actions = std::make_shared<SystemActions>();
  actions->display_image = display;
  state.system = actions;

  log::Capture cap;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(json_of(pause_display(request("POST", "/api/display/pause"), state)),
            (nlohmann::json{{"ok", true}, {"paused", true}}));
  EXPECT_TRUE(cap.contains("웹에서 display 일시정지"));
  EXPECT_EQ(fs::file_size(marker()), 0u);
  // Must still run right after the reply; the handler answers first and the program is ended in
  // the background.
  EXPECT_TRUE(bin.runs_stub(pid, display));
  EXPECT_TRUE(bin.wait_until_gone(pid, display, 5s));
  // The delay is meant to be one second, and 900 ms leaves room for timing differences. The wait
  // above sets the upper limit of 5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(json_of(get_display_status(request("GET", "/api/display/status"), state)),
            (nlohmann::json{{"paused", true}}));

  EXPECT_EQ(json_of(resume_display(request("POST", "/api/display/resume"), state)),
            (nlohmann::json{{"ok", true}, {"paused", false}}));
  EXPECT_FALSE(fs::exists(marker()));
  // Resuming with no marker left is no error, so a second tap on the button does no harm.
  EXPECT_EQ(json_of(resume_display(request("POST", "/api/display/resume"), state))["ok"], true);
  EXPECT_TRUE(cap.contains("웹에서 display 일시정지 해제"));
}

// In the display program the pause ends the program that answers: its quit
// hook comes after the delay, and should the program still run a little
// later, it ends itself by force.
TEST_F(OperatorRoutes, PauseInTheDisplayProgramQuitsItThenEndsItByForce) {
  using Clock = std::chrono::steady_clock;
  // The hooks are called after the handler has returned, from its delayed work, so each hands over
  // its time through a promise. A promise can be set once; a second call of a hook would throw.
  std::promise<Clock::time_point> quit;
  std::promise<std::pair<int, Clock::time_point>> forced;
  auto actions = std::make_shared<SystemActions>();
  // No program has this name, so ending the display by name finds nothing and the two hooks are
  // all there is to observe.
  actions->display_image = "lv-no-such-program.exe";
  actions->display_end_delay = 200ms;
  actions->quit_grace = 300ms;
  // Returns without ending anything, which plays a program that ignores its quit request and so
  // lets the forced end follow.
  actions->quit_self = [&quit] { quit.set_value(Clock::now()); };
  actions->exit_program = [&forced](int code) { forced.set_value({code, Clock::now()}); };
  state.system = actions;

  auto asked = Clock::now();
  EXPECT_EQ(json_of(pause_display(request("POST", "/api/display/pause"), state))["paused"], true);
  auto quit_at = quit.get_future();
  ASSERT_EQ(quit_at.wait_for(5s), std::future_status::ready);
  const auto quitting = quit_at.get();
  EXPECT_GE(quitting - asked, 200ms);
  auto forced_at = forced.get_future();
  ASSERT_EQ(forced_at.wait_for(5s), std::future_status::ready);
  auto [code, when] = forced_at.get();
  // The forced end uses code 1, unlike the operator's regular exit, which ends with 0.
  EXPECT_EQ(code, 1);
  // The grace period is counted from the quit request and not from the tap, so the forced end
  // comes at least 200 + 300 = 500 ms after the tap.
  EXPECT_GE(when - quitting, 300ms);
}

// Here something other than a file sits at the marker's path. Status and pause accept it as the
// marker, while resume depends on whether it can be removed.
TEST_F(OperatorRoutes, AFolderNamedLikeTheMarkerCountsAsIt) {
  auto actions = std::make_shared<SystemActions>();
  actions->display_image = "lv-no-such-program.exe";
  state.system = actions;
  // The inner folder matters: a folder that is not empty cannot be removed by a plain remove, so
  // the first resume fails. Once it is gone, the same call succeeds.
  fs::create_directories(marker() / "inside");
  EXPECT_EQ(json_of(get_display_status(request("GET", "/api/display/status"), state))["paused"], true);
  EXPECT_EQ(json_of(pause_display(request("POST", "/api/display/pause"), state))["ok"], true);
  auto refused = json_of(resume_display(request("POST", "/api/display/resume"), state));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("os error"), std::string::npos) << refused;
  EXPECT_TRUE(fs::is_directory(marker()));
  fs::remove(marker() / "inside");
  EXPECT_EQ(json_of(resume_display(request("POST", "/api/display/resume"), state))["paused"], false);
  EXPECT_FALSE(fs::exists(marker()));

  // Where the marker cannot be written, pause says so.
  ::chmod((root / "exe").c_str(), 0500);
  // The superuser can write despite the mode bits, so the refusal is checked only where the folder
  // is really closed to this user.
  if (::access((root / "exe").c_str(), W_OK) != 0) {
    EXPECT_EQ(json_of(pause_display(request("POST", "/api/display/pause"), state))["ok"], false);
  }
  ::chmod((root / "exe").c_str(), 0700);
}

// Shutdown and restart share one course: answer within half a second, do nothing yet, then run the
// power command about a second later.
TEST_F(OperatorRoutes, PowerActionsAnswerAtOnceAndRunASecondLater) {
  lumivista::test::PowerRecorder recorder;
  struct Case {
    Reply (*handler)(const Request&, const WebAdminState&);
    const char* message;
    const char* flag;
  } cases[] = {
      {shutdown_system, "10초 후 시스템 종료", "/s"},
      {restart_system, "10초 후 시스템 재시작", "/r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // A recorder for each case, so the call of the first action cannot be taken for that of the
    // second.
    lumivista::test::PowerRecorder one;
    auto started = std::chrono::steady_clock::now();
    // The address is of no account, because the handler is called through its pointer and no route
    // is looked up.
    EXPECT_EQ(json_of(c.handler(request("POST", "/api/system/x"), state)),
              (nlohmann::json{{"message", c.message}, {"ok", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_FALSE(one.called());
    auto call = one.wait_for_call(5s);
    ASSERT_TRUE(call);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    // The first three arguments are compared and later ones left open. With /s the start must read
    // /s /t 10, where 10 is the number of seconds the message promises.
    EXPECT_EQ(std::vector<std::string>(call->begin(), call->begin() + 3), (std::vector<std::string>{c.flag, "/t", "10"}));
  }
}

// The order is the point: the watched program is already gone when the reply arrives, and the exit
// of this program follows about a second later.
TEST_F(OperatorRoutes, ExitEndsTheWatchedProgramsThenTheProgram) {
  test::StubBin bin;
  bin.add("lumivista-fetcher.exe");
  auto processes = std::make_shared<WatchedProcessList>();
  processes->items.emplace_back(bin.path(), "fetcher");
  processes->items.front().start();
  ASSERT_TRUE(bin.wait_for_starts("lumivista-fetcher.exe", 1));
  const pid_t fetcher = bin.starts("lumivista-fetcher.exe").front();
  state.processes = processes;
  std::promise<int> exited;
  auto actions = std::make_shared<SystemActions>();
  // Stands in for the real exit, which would end the test program itself, and passes the exit code
  // on to be checked.
  actions->exit_program = [&exited](int code) { exited.set_value(code); };
  state.system = actions;

  log::Capture cap;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(json_of(exit_app(request("POST", "/api/system/exit-app"), state)), (nlohmann::json{{"ok", true}}));
  // Checked directly after the reply without waiting, so the handler must have ended the fetcher
  // itself before answering.
  EXPECT_FALSE(bin.runs_stub(fetcher, "lumivista-fetcher.exe"));
  EXPECT_TRUE(cap.contains("운영자: 프로그램 종료 요청"));
  auto code = exited.get_future();
  ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

// The program a restart helper restarts and the printer service it ends
// first, stubs of `bin` (added before), each started detached once.
void start_restarted_and_printer(const test::StubBin& bin, const std::string& program, const std::string& printer) {
  // An ASSERT that fails in here returns from this helper alone. Callers therefore wrap the call
  // in ASSERT_NO_FATAL_FAILURE, or they would go on without the programs running.
  for (const auto& name : {program, printer}) {
    ASSERT_TRUE(platform::spawn_detached(platform::Command((bin / name).string())));
    ASSERT_TRUE(bin.wait_for_starts(name, 1));
  }
}

// Uses the real restart helper on stubs, twice: first nobody else brings the program back and the
// helper must do it, then the test does so during the pause and the helper must not.
TEST_F(OperatorRoutes, RestartBringsTheProgramBackOnceWithANewPid) {
  test::StubBin bin;
  const std::string program = fmt::format("lv-restarted-{}.exe", ::getpid());
  const std::string printer = fmt::format("lv-printer-{}.exe", ::getpid());
  bin.add(program);
  bin.add(printer);
  ASSERT_NO_FATAL_FAILURE(start_restarted_and_printer(bin, program, printer));
  const pid_t old_pid = bin.starts(program).front();

  auto actions = std::make_shared<SystemActions>();
  // Names the stub as the program to restart. The handler runs inside the test's own process,
  // which must outlive the restart.
  actions->restart_pid = old_pid;
  actions->restart_executable = bin / program;
  actions->printer_image = printer;
  // Long enough for the second half to start a copy by hand before the helper looks again.
  actions->restart_pause = 1500ms;
  actions->restarter = fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe";
  state.system = actions;

  EXPECT_EQ(json_of(restart_program(request("POST", "/api/restart"), state)),
            (nlohmann::json{{"message", "재시작 중..."}, {"ok", true}}));
  EXPECT_TRUE(bin.wait_until_gone(old_pid, program, 5s));
  EXPECT_TRUE(bin.wait_until_gone(bin.starts(printer).front(), printer, 5s));
  // The count includes the first start, so 2 means it came back once. The 10 s have to cover the
  // helper's pause of 1.5 s.
  ASSERT_TRUE(bin.wait_for_starts(program, 2, 10s));
  const pid_t new_pid = bin.starts(program).back();
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(bin.runs_stub(new_pid, program));

  // Already back by the end of the pause (the launcher restarted it): no second copy.
  actions->restart_pid = new_pid;
  EXPECT_EQ(json_of(restart_program(request("POST", "/api/restart"), state))["ok"], true);
  ASSERT_TRUE(bin.wait_until_gone(new_pid, program, 5s));
  ASSERT_TRUE(platform::spawn_detached(platform::Command((bin / program).string())));
  ASSERT_TRUE(bin.wait_for_starts(program, 3));
  // Longer than the pause of 1.5 s, so by now the helper has made its decision. A fourth start
  // would show in the next check: the first, the restarted one and the one made by hand give 3.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(bin.starts(program).size(), 3u);
}

// The helper reads the program's holder, then waits for the printer service
// to finish (a second); meanwhile the program ends and its pid goes to
// another process. The helper looks again before it kills: it kills
// nothing, and starts the program again.
TEST_F(OperatorRoutes, ARestartHelperWhoseProgramsPidWentToAnotherProcessKillsNothing) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  const char* last_pid = "/proc/sys/kernel/ns_last_pid";
  // Linux gives a new process the number after the one in this file, so writing to it chooses the
  // next pid. Without that right the reuse cannot be staged, and the test is skipped.
  if (::access(last_pid, W_OK) != 0) GTEST_SKIP() << "cannot choose the next pid: " << last_pid << " is not writable";
  test::StubBin bin;
  const std::string program = fmt::format("lv-restarted-{}.exe", ::getpid());
  const std::string printer = fmt::format("lv-printer-{}.exe", ::getpid());
  const std::string other = fmt::format("lv-other-{}.exe", ::getpid());
  for (const auto& name : {program, printer, other}) bin.add(name);
  // Makes the printer stub slow to end after being asked, which holds the helper at that step
  // while the pid changes hands.
  bin.slow_term(printer);
  ASSERT_NO_FATAL_FAILURE(start_restarted_and_printer(bin, program, printer));
  const pid_t old_pid = bin.starts(program).front();

  const std::string helper = (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe").string();
  // Started directly and not through the handler, so the test can wait for its exit code. The last
  // argument is a pause of 0.
  lumivista::test::ChildProcess restart({helper, std::to_string(old_pid), (bin / program).string(), printer, "0"}, {},
                                        bin.path(), bin / "helper.out");
  // From its first step the helper holds the program's start lock; right
  // after, it has read the holder and asked the printer service to end.
  const fs::path start_lock = platform::program_lock_folder() / (program + ".start.lock");
  ASSERT_TRUE(lumivista::test::eventually(
      [&] {
        // The outer value says that the try itself worked, the empty inner one that somebody else
        // holds the lock. If the try does get the lock, taken goes out of scope on return and the
        // next round tries again.
        auto taken = platform::try_lock_file_exclusive(start_lock);
        return taken && !*taken;
      },
      5s));
  // Lets the helper get past reading the holder while it is still within its wait for the slow
  // printer. Killing the program earlier would test a helper that never saw the old holder.
  std::this_thread::sleep_for(200ms);
  ::kill(old_pid, SIGKILL);
  // A killed process keeps its pid, and its folder in /proc, until its parent collects it. The
  // number is free only when the folder is gone.
  ASSERT_TRUE(lumivista::test::eventually([&] { return !fs::exists(fmt::format("/proc/{}", old_pid)); }, 5s));
  // With an old pid of 4242 this writes 4241, so the next process gets 4242. The unnamed stream is
  // closed at the end of the statement, so the value is written before the next start.
  std::ofstream(last_pid) << old_pid - 1;
  lumivista::test::ChildProcess reused({(bin / other).string()}, {}, bin.path(), bin / "other.out");
  ASSERT_EQ(reused.pid(), old_pid) << "the pid went to another process than the test's";

  EXPECT_EQ(restart.wait(20s), 0) << restart.output();
  // The stranger now holds the very number the helper was given, so its survival shows that the
  // helper does not go by the pid alone.
  EXPECT_TRUE(bin.runs_stub(reused.pid(), other));
  EXPECT_TRUE(bin.wait_for_starts(program, 2));
}

// The program's start lock and the printer service's made two names of one
// file (either linked to the other, as tools that link files alike do):
// the helper, which holds the one while it takes the other, ends its
// restart all the same, within seconds.
TEST_F(OperatorRoutes, ARestartHelperWhoseTwoStartLocksAreOneFileEndsItsRestart) {
  const std::string helper = (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe").string();
  const std::string program = fmt::format("lv-restarted-{}.exe", ::getpid());
  const std::string printer = fmt::format("lv-printer-{}.exe", ::getpid());
  const fs::path program_start = platform::program_lock_folder() / (program + ".start.lock");
  const fs::path printer_start = platform::program_lock_folder() / (printer + ".start.lock");
  // Both directions are tried, so the outcome does not hang on which of the two names was there
  // first.
  for (bool printers_is_the_link : {true, false}) {
    SCOPED_TRACE(printers_is_the_link ? "the printer's start lock a second name of the program's"
                                      : "the program's start lock a second name of the printer's");
    // New stubs in each round, so the starts count from zero again and the 2 expected at the end
    // means one restart.
    test::StubBin bin;
    bin.add(program);
    bin.add(printer);
    ASSERT_NO_FATAL_FAILURE(start_restarted_and_printer(bin, program, printer));
    const pid_t old_pid = bin.starts(program).front();
    const fs::path& file = printers_is_the_link ? program_start : printer_start;
    const fs::path& link = printers_is_the_link ? printer_start : program_start;
    std::error_code ec;
    // Making a hard link fails if its name is taken, as it may be from an earlier run or the round
    // before. The error code lets a missing file pass without an exception.
    fs::remove(link, ec);
    // A hard link needs an existing file to point to, so this one is written first, empty.
    write_file(file, "");
    fs::create_hard_link(file, link);

    lumivista::test::ChildProcess restart({helper, std::to_string(old_pid), (bin / program).string(), printer, "0"},
                                          {}, bin.path(), bin / "helper.out");
    // The time limit is the real check: a helper that waited for a lock it already holds under the
    // other name would never finish.
    EXPECT_EQ(restart.wait(10s), 0) << restart.output();
    EXPECT_TRUE(bin.wait_until_gone(old_pid, program, 5s));
    EXPECT_TRUE(bin.wait_until_gone(bin.starts(printer).front(), printer, 5s));
    EXPECT_TRUE(bin.wait_for_starts(program, 2));
  }
}

// The helpers of many taps on restart, all at once and without a pause:
// the program comes back exactly once.
TEST_F(OperatorRoutes, ManyRestartHelpersAtOnceStartOneCopy) {
  // The printer stub is added but not started here, so all the helpers meet at once over the
  // program itself.
  test::StubBin bin;
  const std::string program = fmt::format("lv-restarted-{}.exe", ::getpid());
  const std::string printer = fmt::format("lv-printer-{}.exe", ::getpid());
  bin.add(program);
  bin.add(printer);
  const std::string helper = (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-restarter.exe").string();
  for (size_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(platform::spawn_detached(platform::Command((bin / program).string())));
    // Two starts belong to each round, one by the test and one by a helper. In round 3 the counts
    // are 7 after this start and 8 after the restart, and a 9 would be a second copy.
    ASSERT_TRUE(bin.wait_for_starts(program, 2 * round + 1));
    const pid_t old_pid = bin.starts(program).back();
    std::vector<std::unique_ptr<lumivista::test::ChildProcess>> helpers;
    // All six get the same old pid, so one of them restarts the program and the others must notice
    // that the work is done.
    for (int i = 0; i < 6; ++i) {
      helpers.push_back(std::make_unique<lumivista::test::ChildProcess>(
          std::vector<std::string>{helper, std::to_string(old_pid), (bin / program).string(), printer, "0"},
          std::vector<std::pair<std::string, std::string>>{}, bin.path(), bin / "helpers.out"));
    }
    // The helpers that had nothing left to start must end with 0 too. After this loop none of them
    // runs any more, so a surplus copy would already have been started.
    for (auto& h : helpers) ASSERT_EQ(h->wait(20s), 0);
    // The new copy, and no other one after it.
    ASSERT_TRUE(bin.wait_for_starts(program, 2 * round + 2));
    // Expected to run out of time: it gives a surplus copy 200 ms to report its start before the
    // count is taken as final.
    EXPECT_FALSE(bin.wait_for_starts(program, 2 * round + 3, 200ms));
    const auto starts = bin.starts(program);
    EXPECT_FALSE(bin.runs_stub(old_pid, program));
    EXPECT_TRUE(bin.runs_stub(starts.back(), program));
    // Ends the copy the helpers started, so the next round begins with no program running and its
    // own start is the single one the helpers find.
    bin.end_all();
  }
}

}  // namespace
}  // namespace lumivista::web_admin
