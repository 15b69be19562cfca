// The claim loop: the device id, the outcome of a pass, the waits, and the
// limit of three jobs in progress.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fetcher/claim_loop.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::fetcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePushPrintServer;
using test::Reply;

// Only an empty configured id falls through to COMPUTERNAME, and only an unset variable gives
// "unknown". Nothing is trimmed: "   " stays a device id of three spaces, " pc " keeps its spaces,
// and a variable that is set but empty gives an empty id.
TEST(FetcherDeviceId, ConfigThenComputerNameThenUnknown) {
  struct Case {
    std::string configured;
    const char* computer_name;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"kiosk-7", "PC-1", "kiosk-7"},
      {"   ", "PC-1", "   "},
      {"", "PC-1", "PC-1"},
      {"", " pc ", " pc "},
      {"", "", ""},
      {"", nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("COMPUTERNAME", c.computer_name);
    PushPrintConfig p;
    p.device_id = c.configured;
    EXPECT_EQ(resolve_fetcher_device_id(p), c.expected) << c.configured << "/" << (c.computer_name ? c.computer_name : "-");
  }
}

// The poll interval matters only after a pass that found no job. A started job means asking again
// at once, since more may be queued, and a failed pass waits 30 s even with an interval of 0.
TEST(FetcherWaits, ByOutcome) {
  Result<ClaimPass> started = ClaimPass::JobStarted, none = ClaimPass::NoJob, failed = fail("x");
  EXPECT_EQ(wait_after(started, 5), 0ms);
  EXPECT_EQ(wait_after(none, 5), 5s);
  EXPECT_EQ(wait_after(none, 0), 1s);  // never a busy loop
  EXPECT_EQ(wait_after(failed, 5), 30s);
  EXPECT_EQ(wait_after(failed, 0), 30s);
  // UINT64_MAX seconds times 1000 does not fit a 64-bit millisecond count, so the conversion must
  // not wrap round to a zero or negative wait.
  EXPECT_GT(wait_after(none, UINT64_MAX), 0ms);
}

// A door the image answers wait behind, so jobs stay in progress until a test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns at once when the gate is already open, and the predicate keeps a spurious wake-up from
  // letting a caller through. Nothing closes the gate again, so later image requests pass freely.
  void pass() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ClaimLoopTest : public ::testing::Test {
 protected:
  Gate gate;  // outlives the server, whose handlers may wait on it
  FakePushPrintServer server;
  test::TempDir root{"fetcher-loop"};
  FakeSleeper sleeper;
  log::Capture log;
  std::mutex tasks_mutex;
  std::vector<std::thread> tasks;
  Fetcher fetcher;
  const std::string claim_next = server.path("/queue/claim-next");

  ClaimLoopTest() {
    fs::create_directories(root / "pending");
    fetcher.env.client = http::Client(fetcher_client_options());
    fetcher.env.server_base = server.server_url();
    fetcher.env.device_id = "kiosk-1";
    fetcher.env.image_base = server.base_url();
    fetcher.env.pending = root / "pending";
    fetcher.env.sleeper = &sleeper;
    fetcher.location = "gangnam";
    fetcher.poll_interval_secs = 5;
    // Tasks are kept as joinable threads instead of detached, so a test can wait for their effects
    // before it counts requests or files. The lock is needed because the loop may spawn from its
    // own thread.
    fetcher.spawn = [this](std::function<void()> task) {
      std::lock_guard l(tasks_mutex);
      tasks.emplace_back(std::move(task));
    };
  }
  // The gate opens first: a test that ended early on a failed assertion may leave tasks waiting
  // for an image, and joining them would then hang. The join has to happen here, while the fetcher
  // and server that the tasks use still exist.
  ~ClaimLoopTest() override {
    gate.open();
    join_tasks();
  }

  void join_tasks() {
    std::vector<std::thread> started;
    {
      // The threads are moved out under the lock and joined without it, so a spawn is not held up
      // by a long join. The list is left empty, which makes a second call, such as the
      // destructor's, harmless.
      std::lock_guard l(tasks_mutex);
      started.swap(tasks);
    }
    for (auto& t : started) t.join();
  }

  // Image answers that wait for the gate.
  void hold_images() {
    server.on("GET", "/images/a.jpg", [this](const test::RecordedRequest&) {
      gate.pass();
      return Reply::text(200, "image");
    });
  }
};

// The body decides, not the HTTP status: a 404 with a readable answer is NoJob. A job needs hasJob
// true and a jobId that is not null, though an empty string counts. The success field must be
// present, but its value changes nothing.
TEST_F(ClaimLoopTest, OnePassAndItsOutcome) {
  struct Case {
    Reply reply;
    std::optional<ClaimPass> outcome;  // none: the pass fails
  } cases[] = {
      {FakePushPrintServer::no_job(), ClaimPass::NoJob},
      {FakePushPrintServer::job("j1", "/images/a.jpg"), ClaimPass::JobStarted},
      {Reply::json(200, R"({"success":true,"hasJob":true,"jobId":null})"), ClaimPass::NoJob},
      {Reply::json(200, R"({"success":true,"hasJob":false,"jobId":"j1"})"), ClaimPass::NoJob},
      {Reply::json(200, R"({"success":false,"hasJob":true,"jobId":"j1"})"), ClaimPass::JobStarted},
      {Reply::json(200, R"({"success":true,"hasJob":true,"jobId":""})"), ClaimPass::JobStarted},
      {Reply::json(404, R"({"success":true,"hasJob":false})"), ClaimPass::NoJob},
      {Reply::json(200, R"({"hasJob":true,"jobId":"j1"})"), std::nullopt},
      {Reply::json(200, R"({"success":true})"), std::nullopt},
      {Reply::text(500, "Internal Server Error"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.script("POST", claim_next, {c.reply});
    auto pass = claim_next_job(fetcher);
    // Several rows hand out j1 again, and an id whose task is still running gives NoJob, so each
    // row's task must end before the next pass.
    join_tasks();
    if (c.outcome) {
      ASSERT_TRUE(pass) << pass.error().full();
      EXPECT_EQ(*pass, *c.outcome);
    } else {
      ASSERT_FALSE(pass);
      EXPECT_EQ(pass.error().to_string(), "error decoding response body");
    }
  }
  auto asked = server.requests("POST", claim_next);
  // One request for each row: a failed pass does not retry by itself.
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].body, R"({"deviceId":"kiosk-1","location":"gangnam"})");
  EXPECT_EQ(asked[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(log.contains("[poll] 작업: jobId=j1"));
  EXPECT_TRUE(log.contains("[poll] 작업: jobId="));
}

TEST_F(ClaimLoopTest, ABaseEndingInASlashIsAskedWithADoubledSlash) {
  fetcher.env.server_base = server.server_url() + "/";
  server.script("POST", server.path("//queue/claim-next"), {FakePushPrintServer::no_job()});
  ASSERT_TRUE(claim_next_job(fetcher));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, server.path("//queue/claim-next"));
}

TEST_F(ClaimLoopTest, TheLoopWaitsAsEachPassEnds) {
  server.script("POST", claim_next,
                {FakePushPrintServer::job("j1", "/images/a.jpg"), FakePushPrintServer::no_job(),
                 Reply::text(500, "busy"), Reply::text(500, "busy")});
  server.script("POST", server.path("/print/job/j1/claim"), {FakePushPrintServer::claim(false)});
  int passes = 0;
  // The condition allows three passes. The started job waits 0 and records no sleep, the empty
  // queue records 5 s and the unreadable answer 30 s, which gives the two sleeps expected below.
  run_claim_loop(fetcher, [&] { return passes++ < 3; });
  join_tasks();
  EXPECT_EQ(server.count("POST", claim_next), 3u);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 30s}));
  EXPECT_TRUE(log.contains("다음 작업 확인"));
  EXPECT_TRUE(log.contains("폴링 오류: error decoding response body"));

  fetcher.poll_interval_secs = 0;
  // Replaces the "busy" answer left over from the first script and is repeated for both passes.
  // The recorded sleeps carry on from the first run, so two waits of 1 s, the floor for an
  // interval of 0, are added to them.
  server.script("POST", claim_next, {FakePushPrintServer::no_job()});
  passes = 0;
  run_claim_loop(fetcher, [&] { return passes++ < 2; });
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 30s, 1s, 1s}));
}

// The permit is taken after the job is handed out: j4 is already logged, as the fourth claim-next
// request, but its image is not fetched and no fifth request goes out until one of the first three
// tasks ends.
TEST_F(ClaimLoopTest, AFourthJobWaitsForAPermitAndNothingIsAskedMeanwhile) {
  hold_images();
  server.script("POST", claim_next,
                {FakePushPrintServer::job("j1", "/images/a.jpg"), FakePushPrintServer::job("j2", "/images/a.jpg"),
                 FakePushPrintServer::job("j3", "/images/a.jpg"), FakePushPrintServer::job("j4", "/images/a.jpg"),
                 FakePushPrintServer::no_job()});
  server.reply_with(FakePushPrintServer::claim(true));
  std::atomic<bool> stop = false;
  std::thread loop([&] { run_claim_loop(fetcher, [&] { return !stop.load(); }); });

  ASSERT_TRUE(test::eventually([&] { return server.count("GET", "/images/a.jpg") == 3; }, 10s));
  ASSERT_TRUE(test::eventually([&] { return log.contains("[poll] 작업: jobId=j4"); }, 10s));
  // An absence cannot be polled for, so this leaves time for a wrong fifth request or fourth
  // download to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.count("POST", claim_next), 4u);
  EXPECT_EQ(server.count("GET", "/images/a.jpg"), 3u);
  EXPECT_EQ(fetcher.job_permits.available(), 0);

  gate.open();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(root / "pending" / "j4.json"); }, 10s));
  ASSERT_TRUE(test::eventually([&] { return server.count("POST", claim_next) >= 5; }, 10s));
  stop = true;
  // The loop is joined before the tasks, so no new task can be spawned after the list is taken.
  // Only then must all three permits be back.
  loop.join();
  join_tasks();
  EXPECT_EQ(fetcher.job_permits.available(), 3);
  for (const char* id : {"j1", "j2", "j3", "j4"}) EXPECT_TRUE(fs::exists(root / "pending" / (std::string(id) + ".img")));
}

TEST_F(ClaimLoopTest, AnIdHandedOutAgainWhileItsTaskRunsIsNotProcessedTwice) {
  hold_images();
  server.script("POST", claim_next, {FakePushPrintServer::job("j1", "/images/a.jpg")});
  server.reply_with(FakePushPrintServer::claim(true));
  ASSERT_EQ(claim_next_job(fetcher), ClaimPass::JobStarted);
  ASSERT_TRUE(test::eventually([&] { return server.count("GET", "/images/a.jpg") == 1; }, 10s));
  // NoJob rather than JobStarted, so the loop would wait its poll interval instead of asking again
  // at once for an id it cannot take yet.
  EXPECT_EQ(claim_next_job(fetcher), ClaimPass::NoJob);
  EXPECT_TRUE(log.contains("[j1] 이미 처리 중인 작업: 건너뜀"));
  gate.open();
  join_tasks();
  EXPECT_EQ(server.count("POST", server.path("/print/job/j1/claim")), 1u);
  // Once the task has ended the id may come again: its job waits in the
  // queue, so it is reported again instead of being claimed and queued twice.
  EXPECT_EQ(claim_next_job(fetcher), ClaimPass::JobStarted);
  join_tasks();
  EXPECT_EQ(server.count("POST", server.path("/print/job/j1/claim")), 1u);
  // One report from the first run and one from the repeat; the claim count stays at 1.
  EXPECT_EQ(server.count("POST", server.path("/print/job/j1/status")), 2u);
  EXPECT_FALSE(fs::exists(root / "pending" / "j1-2.json"));
}

}  // namespace
}  // namespace lumivista::fetcher
