// Reads that fail for the moment (no descriptor, no memory to be had) on the
// kiosk's and the store's routes: each answers 503, as a full budget does,
// never the defaults of the file it could not read, nor a state it could
// not look at, and saves, registers, reserves and sends nothing; once the
// files read again, the stored values. Through the server in-process with
// every descriptor taken, called directly with no memory for one large
// file or for a look; and a start of the server that cannot read its files
// at first reads them again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "platform/env.hpp"
#include "printer/store.hpp"
#include "kiosk_fixture.hpp"
#include "large_allocations.hpp"
#include "reply_support.hpp"
#include "running_server.hpp"
#include "stub_programs.hpp"
#include "support/cups_printer.hpp"
#include "support/descriptors_taken.hpp"
#include "support/failing_looks.hpp"
#include "support/own_pids.hpp"
#include "support/scoped_mounts.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/style_client.hpp"
#include "web_admin/system_actions.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::AllDescriptorsTaken;
using lumivista::test::FakeStyleService;
using lumivista::test::read_file;
using lumivista::test::write_file;
using test::LargeAllocationsFail;
using test::RawConnection;
using test::RunningServer;
using namespace std::chrono_literals;
using FakeReply = lumivista::test::Reply;

constexpr std::string_view kPin = "2468";

// A capture form as the kiosk page sends it.
std::string capture_body() {
  return "--B0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"capture.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\nP\r\n--B0undary--\r\n";
}

// The kiosk's peers as fakes, the settings of a kiosk assigned to a store,
// config.toml in a working folder of the test's own.
class MomentaryFailures : public test::KioskFixture {
 protected:
  MomentaryFailures() {
    fs::create_directories(root / "cwd");
    fs::create_directories(root / "tmp");
    fs::current_path(root / "cwd");
    EXPECT_TRUE(set_operator_pin(kPin));
    settings([](DisplaySettings& s) {
      s.device_id = "dev-1";
      s.location = "home";
      s.location_id = "L-7";
      s.kiosk_album_location = "kiosk-store";
      s.display_name = "매장 키오스크 7";
      s.help_image_filename = "guide.png";
    });
    write_file(data_dir() / "help_images" / "guide.png", "PNG");
    EXPECT_TRUE((PrinterStore{printers_json_path(),
                              {{PrinterProfile::create("p1", "사무실", PrinterModel::WindowsGeneric,
                                                       Connection{Connection::WinSystem{"Office"}})}}})
                    .save());
    Config config;
    config.push_print = PushPrintConfig{test::unreachable_base(), "push-7", "STORE-1", 60, 3000};
    EXPECT_TRUE(Config::save(config, root / "cwd" / "config.toml"));
    peers().push_report_timeout = 500ms;
    jobs_options.config_path = root / "cwd" / "config.toml";
    restart_jobs();

    caricature.bundle(FakeReply::json(200, R"({"album_id":"AL-1","styles":[{"style_id":"s1","enabled":true},
                                                {"style_id":"s2","enabled":true}]})"));
    central.on("GET", "/api/device/setup",
               FakeReply::json(200, R"({"success":true,"setup":{"location":"home","location_id":"L-7",)"
                                    R"("display_name":"매장 키오스크 7"}})"));
    central.on("POST", "/api/device/setup", FakeReply::json(200, R"({"success":true})"));
    central.location_reply("kiosk-store", FakeReply::json(200, R"({"success":true,"recent_items":[
                                                                   {"style_name":"수채화","qr_code":"Q1"}]})"));
    central.on("POST", "/api/kiosk/session", FakeReply::json(200, "{}"));
    style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("K-1"));
    style.on("POST", std::string(FakeStyleService::kReserve), FakeStyleService::ticket("A-12"));
    style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
    style.on("POST", std::string(FakeStyleService::kErrorLog), FakeReply::json(200, "{}"));
    style.result("a.png", FakeStyleService::png_picture());
  }
  ~MomentaryFailures() override { fs::current_path(old_cwd); }

  // The files a save would change, byte for byte, and the help images.
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> files = {{"settings", read_file(display_settings_path())},
                                                {"config", read_file(root / "cwd" / "config.toml")},
                                                {"printers", read_file(printers_json_path())}};
    for (const auto& e : fs::directory_iterator(data_dir() / "help_images")) {
      files[e.path().filename().string()] = read_file(e.path());
    }
    return files;
  }

  fs::path old_cwd = fs::current_path();
  lumivista::test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
};

TEST_F(MomentaryFailures, KioskAndStoreRoutesAnswer503WhileNoDescriptorCanBeHadAndTheStoredValuesAfter) {
  // The installed printers are the spooler's queues (no PowerShell on the
  // way), one of them the test's own.
  lumivista::test::TempDir no_ps("lv-no-ps");
  const std::string path = no_ps.path().string() + ":/usr/sbin:/usr/bin:/bin";
  lumivista::test::ScopedEnv narrowed("PATH", path.c_str());
  lumivista::test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  // The printer service runs, started by another program: the server's
  // entry holds no child, and only the program's lock tells it runs.
  test::StubBin bin;
  bin.add("lumivista-printer.exe");
  WatchedProcessList elsewhere;
  elsewhere.items.emplace_back(bin.path(), "printer");
  {
    std::lock_guard lock(elsewhere.mutex);
    elsewhere.items[0].ensure_running();
  }
  ASSERT_TRUE(bin.wait_for_starts("lumivista-printer.exe", 1));
  auto processes = std::make_shared<WatchedProcessList>();
  processes->items.emplace_back(bin.path(), "printer");

  ServeOptions options;
  options.host = "127.0.0.1";
  options.peers = state.peers;
  options.style_jobs = jobs_options;
  RunningServer server(options, processes);
  ASSERT_TRUE(server.listening());
  RawConnection auth(server.port());
  ASSERT_TRUE(auth.send(fmt::format("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 14\r\n\r\n{{\"pin\":\"{}\"}}",
                                    kPin)));
  const std::string token = nlohmann::json::parse(auth.read_reply().value().body).value("token", "");
  ASSERT_FALSE(token.empty());

  struct Route {
    const char* method;
    const char* target;
    std::string readable;  // in the answer while the files can be read
    std::string content_type = {};
    std::string body = {};
    std::unique_ptr<RawConnection> connection = {};
  };
  const std::string json = "application/json";
  Route reads[] = {
      {"GET", "/api/kiosk/config", R"("device_id":"dev-1")"},
      {"GET", "/api/kiosk/config", R"("style_count":2)"},
      {"GET", "/api/kiosk/album-location", R"("kiosk_album_location":"kiosk-store")"},
      {"GET", "/api/device/setup-status", R"("status":"configured")"},
      {"GET", "/api/push-config", R"("location":"STORE-1")"},
      {"GET", "/api/kiosk/styles", R"("style_name":"수채화")"},
      {"GET", "/api/windows-printers", fmt::format(R"("{}")", cups.queue.name())},
      {"GET", "/api/processes", R"({"name":"printer","running":true})"},
  };
  Route saves[] = {
      {"POST", "/api/kiosk/album-location", R"("ok":true)", json, R"({"location":"elsewhere"})"},
      {"POST", "/api/settings", R"("ok":true)", json, R"({"album_code":"winter"})"},
      {"POST", "/api/push-config", R"("ok":true)", json, R"({"location":"STORE-2"})"},
      {"POST", "/api/device/request-setup", R"("device_id":"dev-1")"},
      {"POST", "/api/help-image/upload?ext=jpg", R"("ok":true)", "application/octet-stream", "JPG"},
      {"DELETE", "/api/help-image", R"("ok":true)"},
      {"POST", "/api/printers/p1/toggle", R"("enabled":false)"},
      // The first ticket of the server: none was reserved meanwhile.
      {"POST", "/api/kiosk/capture", R"("ticket":1,"ticket_label":"A-12")", "multipart/form-data; boundary=B0undary",
       capture_body()},
  };
  // Each on a connection of its own, open before the descriptors run out.
  auto ask = [&](Route& r) {
    if (!r.connection) r.connection = std::make_unique<RawConnection>(server.port());
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n", r.method, r.target, token);
    if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
    r.connection->send(fmt::format("{}Content-Length: {}\r\n\r\n{}", head, r.body.size(), r.body));
    return r.connection->read_reply().value_or(lumivista::test::RawResponse{});
  };
  auto answered = [&](Route& r) {
    auto answer = ask(r);
    EXPECT_EQ(answer.status, 200) << r.method << " " << r.target << ": " << answer.body;
    EXPECT_NE(answer.body.find(r.readable), std::string::npos) << r.method << " " << r.target << ": " << answer.body;
  };
  for (auto& r : reads) answered(r);
  for (auto& r : saves) r.connection = std::make_unique<RawConnection>(server.port());
  central.clear_requests();
  style.clear_requests();
  const auto before = stored();

  {
    log::Capture logs;
    {
      AllDescriptorsTaken taken;
      ASSERT_EQ(taken.error(), EMFILE);
      for (std::span<Route> group : {std::span<Route>(reads), std::span<Route>(saves)}) {
        for (auto& r : group) {
          auto answer = ask(r);
          EXPECT_EQ(answer.status, 503) << r.method << " " << r.target << ": " << answer.body;
        }
      }
    }
    // Nothing saved, registered, reserved or sent from what was not read.
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(central.requests().empty());
    EXPECT_TRUE(style.requests().empty());
    // The 503s come from the reads of the settings and of config.toml, each
    // said once while it lasted, and its end once.
    auto said = [&](log::Level level, const std::string& text) {
      auto lines = logs.messages(level);
      return std::count(lines.begin(), lines.end(), text);
    };
    for (const fs::path& file : {display_settings_path(), fs::path("config.toml")}) {
      EXPECT_EQ(said(log::Level::Warn,
                     fmt::format("파일을 잠시 읽을 수 없음: {} — Too many open files (os error 24)", file.string())),
                1)
          << file;
    }
    for (auto& r : reads) answered(r);
    EXPECT_EQ(said(log::Level::Info, fmt::format("파일을 다시 읽을 수 있음: {}", display_settings_path().string())), 1);
  }

  for (auto& r : saves) answered(r);
  auto now = DisplaySettings::load();
  EXPECT_EQ(now.kiosk_album_location, "elsewhere");
  EXPECT_EQ(now.album_code, "winter");
  EXPECT_EQ(now.help_image_filename, std::nullopt);
  EXPECT_EQ(Config::load("config.toml").push_print->location, "STORE-2");
  EXPECT_EQ(nlohmann::json::parse(central.requests("POST", "/api/device/setup").at(0).body)["device_id"], "dev-1");
}

// A start of the server whose files cannot be read at first (no descriptor
// to be had until its first pause) reads them again: it serves the peers
// config.toml names and the profiles of printers.json, never the built-in
// addresses or the empty fallback store, for its whole life. As the display
// program runs it, the server opens printers.json first; as the
// administration service does, it is given the store and reads config.toml
// first.
TEST_F(MomentaryFailures, AStartThatCannotReadItsFilesAtFirstReadsThemAgainNeverTakingTheirDefaults) {
  Config config = Config::read("config.toml").value();
  config.central = CentralConfig{central.base_url()};
  config.style = StyleConfig{style.base_url(), "kiosk.test"};
  config.caricature = CaricatureConfig{caricature.base_url()};
  ASSERT_TRUE(Config::save(config, root / "cwd" / "config.toml"));
  for (bool store_given : {false, true}) {
    SCOPED_TRACE(store_given ? "the store given" : "the store opened");
    ServeOptions options;
    options.host = "127.0.0.1";
    if (store_given) options.printer_store = open_printer_store(config);
    struct GivingBack : Sleeper {
      std::mutex m;
      std::unique_ptr<AllDescriptorsTaken> taken = std::make_unique<AllDescriptorsTaken>();
      int pauses = 0;
      void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard l(m);
        EXPECT_EQ(d, 1s);
        ++pauses;
        taken.reset();
      }
    } sleeper;
    ASSERT_EQ(sleeper.taken->error(), EMFILE);
    options.sleeper = &sleeper;
    {
      RunningServer server(options);
      {
        std::lock_guard l(sleeper.m);
        EXPECT_EQ(sleeper.pauses, 1);
        sleeper.taken.reset();
      }
      ASSERT_TRUE(server.listening());
      auto get = [&](const char* target) {
        RawConnection c(server.port());
        c.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target));
        auto reply = c.read_reply().value_or(lumivista::test::RawResponse{});
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
      };
      auto peers = get("/api/kiosk/album-location");
      EXPECT_EQ(peers["central_base_url"], central.base_url());
      EXPECT_EQ(peers["caricature_base_url"], caricature.base_url());
      auto printers = get("/api/printers")["printers"];
      EXPECT_TRUE(std::any_of(printers.begin(), printers.end(), [](const auto& p) { return p["id"] == "p1"; }))
          << printers.dump();
    }
  }
}

// A look the system lacks memory for tells no state: the help image and
// the display's pause marker, both there, answer 503 while their looks fail
// so, and their state once the looks can be made again.
TEST_F(MomentaryFailures, AStateThatCannotBeLookedAtForTheMomentIsNoState) {
  fs::create_directories(root / "exe");
  platform::set_executable_path_for_tests(root / "exe" / "lumivista-display.exe");
  struct Restore {
    ~Restore() { platform::set_executable_path_for_tests(std::nullopt); }
  } restore;
  write_file(web_admin_pause_marker_path(), "");
  bool filtered = false;
  Reply image, status;
  std::thread([&] {
    filtered = lumivista::test::fail_looks_of_this_thread(ENOMEM);
    if (!filtered) return;
    image = get_help_image(test::request("GET", "/api/help-image"), state);
    status = get_display_status(test::request("GET", "/api/display/status"), state);
  }).join();
  if (!filtered) GTEST_SKIP() << "the system refuses a seccomp filter";
  EXPECT_EQ(image.status, 503) << test::body_of(image);
  EXPECT_EQ(status.status, 503) << test::body_of(status);

  EXPECT_EQ(test::json_of(get_help_image(test::request("GET", "/api/help-image"), state)),
            nlohmann::json::parse(R"({"filename":"guide.png","url":"/help-images/guide.png"})"));
  EXPECT_EQ(test::json_of(get_display_status(test::request("GET", "/api/display/status"), state)),
            nlohmann::json::parse(R"({"paused":true})"));
}

// The style key's file holds a key that cannot be read for the moment (no
// memory for a file that large) while the settings read: the style list and
// the capture answer 503, nothing is reserved, no key is registered and the
// file stays as it is; once it reads, its key is the one used.
TEST_F(MomentaryFailures, AKeyThatCannotBeReadForTheMomentIsNeitherRegisteredAgainNorWrittenOver) {
  if (!LargeAllocationsFail::works()) GTEST_SKIP() << "the sanitizer's allocator refuses no allocation";
  // No store to ask for recent items or a bundle: the list goes to the key.
  settings([](DisplaySettings& s) { s.kiosk_album_location = s.location_id = s.location = ""; });
  const std::string room(1u << 20, ' ');
  write_file(style_key_path(), "K-STORED" + room);
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("K-NEW"));
  style.on("GET", std::string(FakeStyleService::kStyles), FakeStyleService::styles(R"([{"style_id":"s9"}])"));
  Request capture = test::request("POST", "/api/kiosk/capture",
                                  {{"Content-Type", "multipart/form-data; boundary=B0undary"}}, capture_body());
  const size_t tickets = queue().snapshot().size();

  log::Capture logs;
  Reply list, captured;
  Result<std::string> key = fail("not asked");
  {
    LargeAllocationsFail no_memory(room.size());
    list = list_kiosk_styles(Request{}, state);
    captured = kiosk_capture(capture, state);
    key = peers().style.register_style_key();
  }
  EXPECT_EQ(list.status, 503) << test::body_of(list);
  EXPECT_EQ(captured.status, 503) << test::body_of(captured);
  ASSERT_FALSE(key);
  EXPECT_TRUE(failed_for_the_moment(key.error())) << key.error().full();
  EXPECT_EQ(key.error().to_string(), "ipp_style_key.txt 읽기 실패: Cannot allocate memory (os error 12)");
  EXPECT_TRUE(logs.contains(fmt::format("파일을 잠시 읽을 수 없음: {} — Cannot allocate memory (os error 12)",
                                        style_key_path().string())));
  EXPECT_EQ(queue().snapshot().size(), tickets);
  EXPECT_TRUE(style.requests().empty()) << "nothing registered, reserved or asked";
  EXPECT_EQ(read_file(style_key_path()), "K-STORED" + room);

  EXPECT_EQ(test::json_of(list_kiosk_styles(Request{}, state)), nlohmann::json::parse(R"([{"style_id":"s9"}])"));
  EXPECT_EQ(test::json_of(kiosk_capture(capture, state))["ticket_label"], "A-12");
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  EXPECT_EQ(style.count("POST", FakeStyleService::kRegister), 0u);
  for (auto route : {FakeStyleService::kStyles, FakeStyleService::kReserve, FakeStyleService::kGenerate}) {
    auto sent = style.requests("POST", route);
    if (route == FakeStyleService::kStyles) sent = style.requests("GET", route);
    ASSERT_EQ(sent.size(), 1u) << route;
    EXPECT_EQ(sent[0].header("X-API-Key"), "K-STORED") << route;
  }
  EXPECT_EQ(read_file(style_key_path()), "K-STORED" + room);
}

// The store's assignment is "configured" only once it is stored: a save that
// fails (the data folder full) answers its error, and the settings stay.
TEST_F(MomentaryFailures, TheSetupStatusSaysConfiguredOnlyOnceItIsStored) {
  if (std::string why = lumivista::test::why_not_own_pids(); !why.empty()) {
    GTEST_SKIP() << "mounts a small tmpfs as the data folder, which only a mount namespace of the test's own allows: "
                 << why;
  }
  const fs::path folder = data_dir();
  const std::string kept = read_file(display_settings_path());
  fs::remove_all(folder);
  fs::create_directories(folder);
  lumivista::test::SmallTmpfs small(folder);
  if (small.error() != 0) GTEST_SKIP() << "cannot mount a tmpfs in this namespace: " << std::strerror(small.error());
  write_file(display_settings_path(), kept);
  ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) { s.location = "old-store"; }));
  const std::string before = read_file(display_settings_path());
  // The rest of the folder filled: the next temporary file finds no room.
  {
    std::string block(4096, 'x');
    std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }

  Reply reply = poll_setup_status(test::request("GET", "/api/device/setup-status"), state);
  auto body = test::json_of(reply);
  EXPECT_EQ(body["ok"], false) << body;
  EXPECT_NE(body.value("status", ""), "configured") << body;
  EXPECT_EQ(read_file(display_settings_path()), before);

  fs::remove(folder / "filler");
  EXPECT_EQ(test::json_of(poll_setup_status(test::request("GET", "/api/device/setup-status"), state))["status"],
            "configured");
  EXPECT_EQ(DisplaySettings::load().location, "home");
}

}  // namespace
}  // namespace lumivista::web_admin
