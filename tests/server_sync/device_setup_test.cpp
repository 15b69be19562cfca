// Device setup: the id's form and algorithm, the strict poll reply, and the
// whole run against a fake central server with a fake clock: the id saved,
// the request tried again with back-off, the polls, the approved location
// saved and the heartbeat started with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>

#include "common/log.hpp"
#include "fakes/fake_http_server.hpp"
#include "server_sync/commands.hpp"
#include "server_sync/device_setup.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::server_sync {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// make_device_id depends only on its time, process number and key, so a fixed input gives a fixed
// id. generate_device_id supplies its own values and can be checked for form alone: "LV" plus 24
// lower-case hex digits, 26 characters.
TEST(DeviceId, FormAndAlgorithm) {
  // The same input under the all-zero key, hashed by another SipHash-1-3
  // implementation: LV, the hash, then low32 * 2135587861 + 129696066.
  EXPECT_EQ(make_device_id(133500000000000000ull, 4242, SipKey{}), "LVf0d2e6d0ac06c3cdb7625d13");

  const std::regex form("LV[0-9a-f]{24}");
  std::string a = generate_device_id(), b = generate_device_id();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Random keys: the same time and process give different ids.
  SipKey k1{}, k2{};
  // Changing one key byte, with time and process equal, must be enough to change the id.
  k2[0] = 1;
  EXPECT_NE(make_device_id(1, 2, k1), make_device_id(1, 2, k2));
  EXPECT_NE(a, b);
}

// A missing status is read as an empty string, but a null or repeated one makes the reply
// unreadable. A setup object needs its location, while a null setup counts as none and unknown
// keys are ignored.
TEST(SetupPollResponse, StrictReading) {
  struct Case {
    std::string body;
    bool readable;
    std::string status;
    std::optional<std::string> location;
  };
  const std::vector<Case> cases = {
      {R"({})", true, "", std::nullopt},
      {R"({"status":"pending","setup":null})", true, "pending", std::nullopt},
      {R"({"status":"approved","setup":{"location":"gangnam","location_id":null,"display_name":"강남"},"x":1})", true,
       "approved", "gangnam"},
      {R"({"status":"approved","setup":{"display_name":"강남"}})", false, "", std::nullopt},
      {R"({"status":null})", false, "", std::nullopt},
      {R"({"status":"approved","status":"approved"})", false, "", std::nullopt},
      {"approved", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = SetupPollResponse::parse(c.body);
    ASSERT_EQ(r.has_value(), c.readable);
    // An unreadable reply has no value, so the checks below would dereference nothing.
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    // Wrapped in an optional so that a reply without setup compares equal to the row's nullopt.
    EXPECT_EQ(r->setup ? std::optional(r->setup->location) : std::nullopt, c.location);
  }
}

// A central server whose setup answers the test scripts: the POST and the
// polls each take their next answer, the last one repeating.
class FakeSetupServer {
 public:
  FakeSetupServer() {
    // The POST and the polls have separate lists and counters, so retried requests don't use up
    // poll answers.
    http_.on("POST", "/api/device/setup", [this](const test::RecordedRequest&) { return next(posts_, post_i_); });
    http_.on("GET", "/api/device/setup", [this](const test::RecordedRequest&) {
      std::function<void()> hook;
      {
        // The hook is copied under the lock and run after it is released. Holding m_ while it runs
        // would block a hook that calls back into this class, and next() below locks the same
        // mutex, which isn't recursive.
        std::lock_guard l(m_);
        hook = on_poll_;
      }
      if (hook) hook();
      return next(polls_, poll_i_);
    });
  }
  // Runs as each poll is answered.
  void on_poll(std::function<void()> hook) {
    std::lock_guard l(m_);
    on_poll_ = std::move(hook);
  }
  // Replaces the answers but not the counter, so a list set after some requests doesn't start
  // again at its first entry. A list of one entry is not affected.
  void posts(std::vector<Reply> r) {
    std::lock_guard l(m_);
    posts_ = std::move(r);
  }
  void polls(std::vector<Reply> r) {
    std::lock_guard l(m_);
    polls_ = std::move(r);
  }
  std::string api_base() const { return http_.url("/api"); }
  // Returns copies in the order of the server's own record, filtered by method.
  std::vector<test::RecordedRequest> requests(std::string_view method) const {
    std::vector<test::RecordedRequest> out;
    for (auto& r : http_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  // In a fmt string doubled braces print one brace, so the single {} pair is the only place filled
  // in. The location goes in unescaped and must not need JSON escaping.
  static Reply approved(std::string_view location) {
    return Reply::json(200, fmt::format(R"({{"status":"approved","setup":{{"location":"{}","display_name":"매장"}}}})",
                                        location));
  }

 private:
  Reply next(const std::vector<Reply>& list, size_t& i) {
    std::lock_guard l(m_);
    // An empty list is answered with 404. The check also keeps list.size() - 1 from wrapping
    // around to a huge index.
    if (list.empty()) return Reply::text(404, "none");
    // With three answers the requests get entries 0, 1, 2, 2 and so on, because the counter keeps
    // growing while the index stops at the last entry.
    return list[std::min(i++, list.size() - 1)];
  }
  std::mutex m_;
  // By default the request succeeds at once, while polls get 404 until a test scripts them.
  std::vector<Reply> posts_{Reply::json(200, "{}")}, polls_;
  std::function<void()> on_poll_;
  size_t post_i_ = 0, poll_i_ = 0;
  // Last, so it stops before what its handlers use goes.
  test::FakeHttpServer http_;
};

class DeviceSetup : public ::testing::Test {
 protected:
  // Points the options at the fixture's own fakes, so a run uses no real time and writes to the
  // temporary folder. The options hold plain pointers to clock and sleeper, which must outlive the
  // run.
  DeviceSetup() {
    options.config_path = root / "config.toml";
    options.api_base = central.api_base();
    options.clock = &clock;
    options.sleeper = &sleeper;
    // A fixed id lets the tests compare whole request bodies and log lines.
    options.new_device_id = [] { return std::string("LV00112233445566778899aabb"); };
    // Records the configuration instead of starting a heartbeat; an empty list means that none was
    // started.
    options.start_heartbeat = [this](const PushPrintConfig& p) { started.push_back(p); };
  }

  // Collects the messages of the two setup logs in the order they were written, so tests can
  // compare the full sequence.
  std::vector<std::string> lines(const log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.target == kAdminLog || r.target == kDeviceSetupLog) out.push_back(r.message);
    }
    return out;
  }

  test::TempDir root{"lv-device-setup"};
  FakeSetupServer central;
  FakeClock clock;
  // Takes the clock's address, so that sleeping moves the fake time on; the one-day limits below
  // depend on that.
  FakeSleeper sleeper{&clock};
  DeviceSetupOptions options;
  std::vector<PushPrintConfig> started;
};

TEST_F(DeviceSetup, ApprovalSavesTheLocationAndStartsTheHeartbeat) {
  Config before;
  // A port set beforehand shows whether saving the id and the location keeps the other settings.
  before.admin.port = 18111;
  test::write_file(root / "config.toml", config_to_toml(before) + "\n# the operator's note\n");
  // Six answers must not end the wait: pending, approved without setup, approved with null setup,
  // a setup lacking its location, "Approved" with a capital, and a 502. Only the seventh has both
  // the exact status and a location.
  central.polls({Reply::json(200, R"({"status":"pending"})"), Reply::json(200, R"({"status":"approved"})"),
                 Reply::json(200, R"({"status":"approved","setup":null})"),
                 Reply::json(200, R"({"status":"approved","setup":{"display_name":"x"}})"),
                 Reply::json(200, R"({"status":"Approved","setup":{"location":"no"}})"), Reply::text(502, "down"),
                 FakeSetupServer::approved("gangnam")});
  log::Capture capture;

  run_device_setup(options);

  auto posts = central.requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body,
            R"({"device_id":"LV00112233445566778899aabb","device_info":{"model":"LumiVista-Admin","os":"Windows windows"}})");
  auto polls = central.requests("GET");
  ASSERT_EQ(polls.size(), 7u);
  EXPECT_EQ(polls[0].target, "/api/device/setup?device_id=LV00112233445566778899aabb");
  // Every poll waits its 30 s first.
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::milliseconds>(7, 30s));

  Config saved = Config::load(root / "config.toml");
  ASSERT_TRUE(saved.push_print);
  EXPECT_EQ(saved.admin.port, 18111);
  EXPECT_EQ(saved.push_print->device_id, "LV00112233445566778899aabb");
  EXPECT_EQ(saved.push_print->location, "gangnam");
  // The file had no push_print section, so the server address has to come from the default.
  EXPECT_EQ(saved.push_print->server_url, PushPrintConfig::default_server_url());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], *saved.push_print);

  auto l = lines(capture);
  // Seven polls give only four lines. Polls 2, 3 and 5 are readable but not approved, and log
  // nothing because the waiting line is due on polls 1, 10 and 20. The unreadable reply and the
  // 502 are logged each time.
  std::vector<std::string> expected = {
      "[Admin] 신규 device_id 생성: LV00112233445566778899aabb",
      "[DeviceSetup] 등록 요청 완료 device_id=LV00112233445566778899aabb — 관리자 Telegram 승인 대기 중",
      "[DeviceSetup] 관리자 승인 대기 중 (device_id=LV00112233445566778899aabb, attempts=1)",
      "[DeviceSetup] 폴링 오류 (무시, 재시도): device setup 폴링 응답 파싱 실패",
      "[DeviceSetup] 폴링 오류 (무시, 재시도): device setup 폴링 HTTP 502 Bad Gateway — down",
      "[DeviceSetup] 승인 완료 location=gangnam attempts=7",
      "[Admin] device setup 완료 — location=gangnam",
  };
  EXPECT_EQ(l, expected);
}

TEST_F(DeviceSetup, WaitingLineOnPollsOneTenTwenty) {
  // Approval comes on poll 26, so polls 1, 10 and 20 all fall within the wait.
  std::vector<Reply> polls(25, Reply::json(200, R"({"status":"pending"})"));
  polls.push_back(FakeSetupServer::approved("x"));
  central.polls(polls);
  log::Capture capture;
  run_device_setup(options);
  std::vector<std::string> waiting;
  for (const auto& m : lines(capture)) {
    // Cuts each line down to its counter; the closing bracket of the message stays, hence
    // "attempts=1)".
    if (m.starts_with("[DeviceSetup] 관리자 승인 대기 중")) waiting.push_back(m.substr(m.find("attempts=")));
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"attempts=1)", "attempts=10)", "attempts=20)"}));
  // No config.toml was there: one with the id and the location is written.
  Config saved = Config::load(root / "config.toml");
  ASSERT_TRUE(saved.push_print);
  EXPECT_EQ(saved.push_print->location, "x");
}

TEST_F(DeviceSetup, FailedRequestIsTriedAgainWithBackOffForADay) {
  // The last answer repeats, so this one entry makes every request fail.
  central.posts({Reply::text(500, "later")});
  log::Capture capture;
  run_device_setup(options);

  EXPECT_TRUE(central.requests("GET").empty());
  EXPECT_TRUE(started.empty());
  // 30, 60, ... doubling up to 10 min, until a day has passed since the first.
  auto sleeps = sleeper.sleeps();
  // Guards the begin() + 6 below, which would run past the end of a shorter list.
  ASSERT_GE(sleeps.size(), 6u);
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 6),
            (std::vector<std::chrono::milliseconds>{30s, 60s, 120s, 240s, 480s, 600s}));
  EXPECT_EQ(sleeps.back(), 600s);
  std::chrono::milliseconds total{};
  for (auto s : sleeps) total += s;
  // The first five waits add up to 930 s. With 600 s each after that, 143 more are needed to reach
  // 86400 s, which gives 86730 s, within one wait of the limit.
  EXPECT_GE(total, 24h);
  EXPECT_LT(total, 24h + 600s);
  // There is a request before the first wait and one after each wait, and the last failure isn't
  // followed by another wait.
  EXPECT_EQ(central.requests("POST").size(), sleeps.size() + 1);

  auto l = lines(capture);
  // Index 0 is the line about the new device id, so the first failed request is at index 1.
  EXPECT_EQ(l[1], "[DeviceSetup] 등록 요청 실패 (재시도 30초 후): device setup HTTP 500 Internal Server Error — later");
  EXPECT_EQ(l.back(), "[Admin] device setup 실패: device setup HTTP 500 Internal Server Error — later");
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& m) { return m.starts_with("[Admin] device setup 실패"); }), 1);
  // The id stays saved for the next start.
  EXPECT_EQ(Config::load(root / "config.toml").push_print->device_id, "LV00112233445566778899aabb");
}

TEST_F(DeviceSetup, ApprovalLimitCountsFromTheSuccessfulRequest) {
  options.api_base = "http://127.0.0.1:1/api";
  // The request fails twice (nothing listens), then the server is there.
  int attempts = 0;
  FakeSetupServer real;
  real.polls({Reply::json(200, R"({"status":"pending"})")});
  // A poll interval of 600 s divides the day evenly into 144 polls.
  options.poll_interval = 600s;
  auto sleeper_calls = [&] { return sleeper.sleeps().size(); };
  (void)sleeper_calls;
  // Changes the server address between two requests from inside the sleeper. It holds references
  // to the fixture's options and sleeper, and works only as long as run_device_setup reads
  // api_base from that same object for each request.
  class SwitchingSleeper : public Sleeper {
   public:
    SwitchingSleeper(FakeSleeper& inner, DeviceSetupOptions& o, std::string api, int& n)
        : inner_(inner), o_(o), api_(std::move(api)), n_(n) {}
    void sleep_for(std::chrono::milliseconds d) override {
      // The second wait follows the second failure, so the third request is the first to reach the
      // real server.
      if (++n_ == 2) o_.api_base = api_;
      // Passes the wait on, so that the fake clock still advances and the sleep is still recorded.
      inner_.sleep_for(d);
    }
   private:
    FakeSleeper& inner_;
    DeviceSetupOptions& o_;
    std::string api_;
    int& n_;
  } switching(sleeper, options, real.api_base(), attempts);
  options.sleeper = &switching;
  log::Capture capture;

  run_device_setup(options);

  auto sleeps = sleeper.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 30s);
  EXPECT_EQ(sleeps[1], 60s);
  // 86400 s of polls every 600 s after the request that went through.
  EXPECT_EQ(sleeps.size() - 2, 144u);
  auto l = lines(capture);
  EXPECT_EQ(l.back(),
            "[Admin] device setup 실패: device setup 타임아웃 (86400초 경과) — 관리자에게 "
            "device_id=LV00112233445566778899aabb 로 승인 요청");
  EXPECT_TRUE(l[1].starts_with("[DeviceSetup] 등록 요청 실패 (재시도 30초 후): device setup 요청 실패: http://127.0.0.1:1/api/device/setup"))
      << l[1];
  EXPECT_TRUE(started.empty());
}

TEST_F(DeviceSetup, UnreadableConfigIsNeverReplaced) {
  const std::string broken = "[admin\nport = = 3\n";
  test::write_file(root / "config.toml", broken);
  log::Capture capture;
  run_device_setup(options);
  EXPECT_EQ(test::read_file(root / "config.toml"), broken);
  // The new id could not be saved, so no request may be sent with it.
  EXPECT_TRUE(central.requests("POST").empty());
  auto l = lines(capture);
  // Exactly two lines: the new id and the failed save. The size is asserted first because the next
  // line reads index 1.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].starts_with("[Admin] config.toml device_id 저장 실패: 설정 파일 파싱 실패: ")) << l[1];
}

// The location cannot be saved and config.toml cannot be read for the
// moment (every descriptor taken as the server approves): the file is read
// again a little later, and the heartbeat gets the server and the id it
// holds; while it stays unreadable, no heartbeat starts from its defaults.
TEST_F(DeviceSetup, AFileThatCannotBeReadForTheMomentIsReadAgainNeverTakenForItsDefaults) {
  // Given back at the first pause of the reads, or never.
  for (bool given_back : {true, false}) {
    SCOPED_TRACE(given_back);
    // Both rounds share one fixture, so the first round's heartbeat must not count in the second.
    started.clear();
    Config before;
    before.push_print = PushPrintConfig{};
    // Differs from the default address, so a heartbeat built from defaults would be noticed.
    before.push_print->server_url = "http://127.0.0.1:9/push";
    // Written anew in each round, so the second starts without the id saved by the first.
    test::write_file(root / "config.toml", config_to_toml(before));
    // Guards taken, which both the server's poll handler and the sleeper's pause change.
    std::mutex m;
    std::unique_ptr<test::AllDescriptorsTaken> taken;
    central.polls({FakeSetupServer::approved("gangnam")});
    // Takes the descriptors while the poll is being answered, which is after the id was saved and
    // before the location is. The hook refers to this round's locals, so each round installs its
    // own before running.
    central.on_poll([&] {
      std::lock_guard l(m);
      if (!taken) taken = std::make_unique<test::AllDescriptorsTaken>();
    });
    // Returns at once without moving the fake clock. It reacts only to waits of 1 s, which are the
    // pauses between reads of the file; the waits before polls are longer and leave the
    // descriptors taken. Inside the loop it hides the fixture's sleeper.
    struct GivingBack : Sleeper {
      std::function<void()> pause;
      void sleep_for(std::chrono::milliseconds d) override {
        if (d == 1s && pause) pause();
      }
    } sleeper;
    sleeper.pause = [&] {
      std::lock_guard l(m);
      // In the second round nothing is released, so every further read fails.
      if (given_back) taken.reset();
    };
    options.sleeper = &sleeper;
    log::Capture capture;

    run_device_setup(options);
    {
      std::lock_guard l(m);
      // If nothing was to be given back, the descriptors must still be held; otherwise the hook
      // never ran and the round proved nothing.
      ASSERT_TRUE(taken || given_back);
      if (taken) {
        EXPECT_EQ(taken->error(), EMFILE);
      }
      // Released before the next round, which has to write config.toml again.
      taken.reset();
    }
    auto l = lines(capture);
    EXPECT_NE(std::find_if(l.begin(), l.end(), [](auto& s) { return s.starts_with("[Admin] config.toml location 저장 실패"); }),
              l.end());
    if (given_back) {
      ASSERT_EQ(started.size(), 1u);
      // The address can come only from reading the file again, whereas the location below was
      // never saved there and comes from the approval.
      EXPECT_EQ(started[0].server_url, "http://127.0.0.1:9/push");
      EXPECT_EQ(started[0].device_id, "LV00112233445566778899aabb");
      EXPECT_EQ(started[0].location, "gangnam");
    } else {
      EXPECT_TRUE(started.empty());
      // The failed read has to be the last line, with the system's error in it; on Linux EMFILE is
      // number 24.
      EXPECT_EQ(l.back(), "[Admin] heartbeat 시작 안 함: config.toml 읽기 실패: Too many open files (os error 24)");
    }
  }
}

}  // namespace
}  // namespace lumivista::server_sync
