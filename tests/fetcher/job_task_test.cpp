// One job task against the fake push-print server: claim, download with its
// attempts and waits, image check, queue files and the reports.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "fetcher/job_task.hpp"
#include "print_queue/queue.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::fetcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakePushPrintServer;
using test::Reply;

// Turns whole seconds into the unit the fake sleeper hands back, so {1, 2} compares equal to waits
// of 1000 ms and 2000 ms.
std::vector<std::chrono::milliseconds> seconds_list(std::initializer_list<int> s) {
  std::vector<std::chrono::milliseconds> out;
  for (int n : s) out.push_back(std::chrono::seconds(n));
  return out;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared with
  // a literal list. Folders count as names too, which the test with a directory in the record's
  // place relies on.
  std::sort(names.begin(), names.end());
  return names;
}

// Tests set the server's script, send one job through run() and then read what it left: requests,
// files in the pending folder, waits and log lines. gtest builds a fresh fixture for each test,
// but a loop inside one test shares it and has to clear the requests and the log itself.
class JobTaskTest : public ::testing::Test {
 protected:
  // Declared before pending, whose initialiser uses it; members are built in the order they are
  // declared.
  test::TempDir root{"fetcher-job"};
  fs::path pending = root / "pending";
  FakePushPrintServer server;
  std::unique_ptr<FakeSleeper> sleeper = std::make_unique<FakeSleeper>();
  JobPermits permits{3};
  ActiveJobs active;
  log::Capture log;
  // Read each time run() builds its client, so a test can change it first, as the stalled-body
  // test does with the timeout.
  http::ClientOptions client_options = fetcher_client_options();
  // An 8-byte PNG signature and 300 filler bytes, 308 in all, the size the download log line must
  // show. It is no complete PNG, so the tests that queue it also show that matching the hash is
  // enough.
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'x');

  void SetUp() override {
    fs::create_directories(pending);
    server.reply_with(FakePushPrintServer::claim(true));  // claims succeed unless a test says otherwise
  }

  // The id goes in as it stands, so this suits plain ids such as "j1". Ids that need escaping have
  // their request targets spelled out in the hostile-id test.
  std::string claim_path(const std::string& id) const { return server.path("/print/job/" + id + "/claim"); }
  std::string status_path(const std::string& id) const { return server.path("/print/job/" + id + "/status"); }

  // The claim-next reply handing out the job, with the image's hash.
  ClaimNextResponse reply(const std::string& id, const std::string& image_url = "/images/a.jpg") const {
    // The hash is that of the fixture's image. A test that serves other bytes must clear it or
    // expect a mismatch on each attempt.
    ClaimNextResponse r;
    r.success = true;
    r.has_job = true;
    r.job_id = id;
    r.image_url = image_url;
    r.image_hash = digest::sha256_hex(image);
    return r;
  }
  PushJob job(const std::string& id, const std::string& image_url = "/images/a.jpg") const {
    return PushJob::from_reply(reply(id, image_url));
  }

  // Does what the caller of the task must do: take a permit, hold the id, then hand both over with
  // the job. Afterwards it checks that both came back, so each test using run() also checks that
  // nothing leaks on its path, whether that is success, refusal or failure.
  void run(PushJob j) {
    JobEnvironment env;
    env.client = http::Client(client_options);
    env.server_base = server.server_url();
    env.device_id = "kiosk-1";
    env.image_base = server.base_url();
    env.pending = pending;
    env.sleeper = sleeper.get();
    // Copied before j is moved into the hand-over, because the last check still needs the id.
    std::string id = j.record.job_id;
    auto hold = active.try_hold(id);
    // A fatal failure here leaves run() alone; the test that called it carries on.
    ASSERT_TRUE(hold);
    // Permit and hold travel inside the hand-over object and end with it, at the latest when this
    // statement does. That is why the next two lines may expect them to be free.
    process_push_job(JobHandOver{permits.acquire(), std::move(*hold), std::move(env), std::move(j)});
    EXPECT_EQ(permits.available(), 3);
    // The hold gained by this check is a temporary that is dropped at once, so a loop can run the
    // same id again.
    EXPECT_TRUE(active.try_hold(id)) << "the id is free again";
  }

  // Uses the product's own body builder, so the tests here settle which code and text are sent.
  // The JSON itself is compared with a literal in the message tests.
  std::string failed_body(std::string_view code, std::string_view text) const {
    return failure_report_body("kiosk-1", code, text);
  }
  // Returns each report body sent for the id; comparing the whole list also shows that no second
  // report followed.
  std::vector<std::string> reports(const std::string& id) const {
    std::vector<std::string> bodies;
    for (const auto& r : server.requests("POST", status_path(id))) bodies.push_back(r.body);
    return bodies;
  }
};

TEST_F(JobTaskTest, QueuesTheImageAndTheRecordAndReportsProcessing) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, image)});
  // Density and copies are set away from their defaults of 12 and 1, so a record that ignored the
  // reply would show.
  ClaimNextResponse r = reply("j1");
  r.density = 7;
  r.copies = 2;
  r.paper_type = "small";
  r.printer_tag = "front";
  r.paper_size = "4x6";
  r.borderless = true;
  run(PushJob::from_reply(r));

  EXPECT_EQ(test::read_file(pending / "j1.img"), image);
  // Compared as text rather than parsed, which fixes the order of the keys and the lack of spaces
  // as well as the values.
  EXPECT_EQ(test::read_file(pending / "j1.json"),
            R"({"job_id":"j1","image_path":")" + (pending / "j1.img").string() +
                R"(","density":7,"copies":2,"server_url":")" + server.server_url() +
                R"(","device_id":"kiosk-1","paper_type":"small","printer_tag":"front","paper_size":"4x6","borderless":true})");
  EXPECT_EQ(files_in(pending), (std::vector<std::string>{"j1.img", "j1.json"}));

  auto claims = server.requests("POST", claim_path("j1"));
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, R"({"deviceId":"kiosk-1"})");
  EXPECT_EQ(claims[0].header("Content-Type"), "application/json");
  auto gets = server.requests("GET", "/images/a.jpg");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Accept"), "*/*");
  EXPECT_FALSE(gets[0].header("User-Agent"));
  EXPECT_EQ(reports("j1"), (std::vector<std::string>{R"({"deviceId":"kiosk-1","status":"processing"})"}));
  EXPECT_TRUE(sleeper->sleeps().empty());
  // The whole log is compared, so an extra warning on the good path fails the test.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[j1] 다운로드 URL: " + server.base_url() + "/images/a.jpg",
                                "[j1] 다운로드 완료: 308 bytes",
                                "[j1] 큐 등록 완료",
                            }));
}

TEST_F(JobTaskTest, AJobWithoutOptionsGetsTheSixKeysAndAnEmptyHashIsOnlyWarnedAbout) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, "any bytes")});
  // This address has no leading slash, yet the request must still arrive at "/images/a.jpg".
  PushJob j = job("j1", "images/a.jpg");
  // Without this the served bytes would fail the check against the fixture image's hash, and the
  // job would end after six attempts.
  j.image_hash.clear();
  run(j);
  // Density 12 and one copy are the defaults. The four options that were not given are left out of
  // the record altogether, not written as null.
  EXPECT_EQ(test::read_file(pending / "j1.json"),
            R"({"job_id":"j1","image_path":")" + (pending / "j1.img").string() +
                R"(","density":12,"copies":1,"server_url":")" + server.server_url() + R"(","device_id":"kiosk-1"})");
  EXPECT_TRUE(log.contains("[j1] 이미지 해시 없음: 검사 없이 받음"));
  EXPECT_TRUE(log.contains("[j1] 큐 등록 완료"));
}

// Six attempts have five gaps, and the wait doubles in each: 1, 2, 4, 8, 16 seconds. No wait
// follows the sixth failure. The status only selects the error code; the number of attempts, the
// waits and the message are the same for all four cases.
TEST_F(JobTaskTest, AnImageThatIsNeverThereIsTriedSixTimesWithBackOff) {
  struct Case {
    int status;
    std::string_view code;
  } cases[] = {{404, "IMAGE_NOT_FOUND"}, {410, "IMAGE_NOT_FOUND"}, {403, "IMAGE_ACCESS_DENIED"},
               {500, "IMAGE_DOWNLOAD_FAILED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.clear_requests();
    log.clear();
    // A new sleeper for each case, as the waits would otherwise add up and the second case would
    // see ten of them.
    sleeper = std::make_unique<FakeSleeper>();
    // One scripted reply serves all six requests: the last one in a script is repeated.
    server.script("GET", "/images/a.jpg", {Reply::text(c.status, "gone")});
    run(job("j1"));
    EXPECT_EQ(server.count("GET", "/images/a.jpg"), 6u);
    EXPECT_EQ(sleeper->sleeps(), seconds_list({1, 2, 4, 8, 16}));
    EXPECT_EQ(reports("j1"), (std::vector<std::string>{failed_body(c.code, "다운로드 실패: 6회 재시도 후 포기")}));
    EXPECT_TRUE(files_in(pending).empty());
    std::string status_line = fmt::format("{}", http::status_line(c.status));
    EXPECT_TRUE(log.contains(fmt::format("[j1] HTTP {} (1)", status_line)));
    EXPECT_TRUE(log.contains(fmt::format("[j1] HTTP {} (6)", status_line)));
    EXPECT_TRUE(log.contains("[poll:j1] 실패: 다운로드 실패: 6회 재시도 후 포기"));
    EXPECT_TRUE(log.contains(fmt::format("[j1] 실패 보고: {} — 다운로드 실패: 6회 재시도 후 포기", c.code)));
  }
}

TEST_F(JobTaskTest, TwoFailuresThenTheImage) {
  // A 503 and a 404 are both worth another attempt, so the third request gets the image after
  // waits of 1 and 2 seconds. The failed attempts leave log lines only; the server hears nothing
  // but "processing".
  server.script("GET", "/images/a.jpg", {Reply::text(503, ""), Reply::text(404, ""), Reply::text(200, image)});
  run(job("j1"));
  EXPECT_EQ(sleeper->sleeps(), seconds_list({1, 2}));
  EXPECT_EQ(test::read_file(pending / "j1.img"), image);
  EXPECT_TRUE(log.contains("[j1] HTTP 503 Service Unavailable (1)"));
  EXPECT_TRUE(log.contains("[j1] HTTP 404 Not Found (2)"));
  EXPECT_EQ(reports("j1"), (std::vector<std::string>{processing_report_body("kiosk-1")}));
}

// Wrong bytes use up the same six attempts as a bad status, but with no wait between them.
TEST_F(JobTaskTest, AHashMismatchIsTriedAgainAtOnce) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, "wrong bytes")});
  PushJob upper = job("j1");
  // Here the bytes are right and only the case of the expected hash differs, which must still
  // count as a mismatch. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (char& c : upper.image_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.script("GET", "/images/b.jpg", {Reply::text(200, image)});
  // A path of its own, since "/images/a.jpg" goes on serving the wrong bytes for the first job.
  upper.image_url = "/images/b.jpg";
  for (const PushJob& j : {job("j1"), upper}) {
    server.clear_requests();
    log.clear();
    run(j);
    EXPECT_EQ(server.count("GET", j.image_url), 6u);
    EXPECT_TRUE(sleeper->sleeps().empty());
    EXPECT_TRUE(log.contains("[j1] 해시 불일치 (6)"));
    EXPECT_EQ(reports("j1"),
              (std::vector<std::string>{failed_body("IMAGE_DOWNLOAD_FAILED", "다운로드 실패: 6회 재시도 후 포기")}));
    EXPECT_TRUE(files_in(pending).empty());
  }
}

// A refusal means the job is not this device's, so the task stops with a warning and sends no
// failure report. The message from the server is logged quoted and escaped, so the line break
// inside it cannot split the log line.
TEST_F(JobTaskTest, ARefusedClaimEndsTheTaskWithoutAnything) {
  struct Case {
    Reply reply;
    std::string line;
  } cases[] = {
      {FakePushPrintServer::claim(false), "[j1] 선점 실패: None"},
      {FakePushPrintServer::claim(false, "다른 기기가 \"선점\"\n"), R"([j1] 선점 실패: Some("다른 기기가 \"선점\"\n"))"},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    log.clear();
    server.script("POST", claim_path("j1"), {c.reply});
    run(job("j1"));
    // Counts requests to every address, which rules out a status report as well as a download.
    EXPECT_EQ(server.requests().size(), 1u) << "the claim alone";
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    EXPECT_EQ(log.records()[0].level, log::Level::Warn);
    EXPECT_TRUE(files_in(pending).empty());
  }
}

TEST_F(JobTaskTest, TheClaimCountsByItsBodyNotItsStatus) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, image)});
  // A 500 whose body says success is a successful claim: the status code is not consulted.
  server.script("POST", claim_path("j1"), {Reply::json(500, R"({"success":true})")});
  run(job("j1"));
  EXPECT_TRUE(fs::exists(pending / "j1.json"));

  // One body is JSON without the required "success", the other is no JSON at all. Both end as a
  // decoding error, which unlike a refusal is reported to the server, and the image is never
  // fetched.
  for (Reply bad : {Reply::json(200, R"({"message":"ok"})"), Reply::text(502, "<html>bad gateway</html>")}) {
    server.clear_requests();
    server.script("POST", claim_path("j2"), {bad});
    // A new id is needed: j1 now has its record in the queue, and a queued job is not claimed
    // again.
    run(job("j2"));
    EXPECT_EQ(server.count("GET", "/images/a.jpg"), 0u);
    EXPECT_EQ(reports("j2"),
              (std::vector<std::string>{failed_body("IMAGE_DOWNLOAD_FAILED", "error decoding response body")}));
  }
}

// Builds the environment by hand because run() always points at the fake server. The status
// address shares the unreachable base, so the log is where the failure can be seen.
TEST_F(JobTaskTest, AnUnreachableClaimFailsTheJob) {
  // The claim address is the server's; a base on a closed port cannot be reached.
  JobEnvironment env;
  env.client = http::Client(client_options);
  env.server_base = "http://127.0.0.1:1/api";
  env.device_id = "kiosk-1";
  env.image_base = server.base_url();
  env.pending = pending;
  env.sleeper = sleeper.get();
  process_push_job(JobHandOver{permits.acquire(), *active.try_hold("j1"), env, job("j1")});
  EXPECT_TRUE(log.contains("[poll:j1] 실패: error sending request for url (http://127.0.0.1:1/api/print/job/j1/claim)"));
  EXPECT_TRUE(files_in(pending).empty());
}

TEST_F(JobTaskTest, HostileIdsSendNoClaimAndWriteNothing) {
  struct Case {
    std::string id;
    // Empty for "." and "..": escaping leaves dots as they are, and a URL parser would fold such a
    // segment away, so these ids have no status address and nothing can be sent.
    std::optional<std::string> report_path;  // raw target of the failure report
  } cases[] = {
      {"", server.path("/print/job//status")},
      {"a/b", server.path("/print/job/a%2Fb/status")},
      {"a\\b", server.path("/print/job/a%5Cb/status")},
      {"C:x", server.path("/print/job/C%3Ax/status")},
      {".hidden", server.path("/print/job/.hidden/status")},
      {std::string("a\0b", 3), server.path("/print/job/a%00b/status")},
      {"a\nb", server.path("/print/job/a%0Ab/status")},
      {"잡", server.path("/print/job/%EC%9E%A1/status")},
      {"a b", server.path("/print/job/a%20b/status")},
      {std::string(129, 'a'), server.path("/print/job/" + std::string(129, 'a') + "/status")},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    // Prints the id escaped, which keeps a NUL or a line break readable in the test output.
    SCOPED_TRACE(testing::PrintToString(c.id));
    server.clear_requests();
    log.clear();
    run(job(c.id));
    EXPECT_TRUE(files_in(pending).empty());
    auto requests = server.requests();
    if (!c.report_path) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << "no claim, no download: the report alone";
    // The raw target is compared, so the escaping itself is checked: the three bytes a, NUL, b
    // must arrive as a%00b and a slash as %2F, keeping the id within one path segment.
    EXPECT_EQ(requests[0].target, *c.report_path);
    EXPECT_EQ(requests[0].body, failed_body("IMAGE_DOWNLOAD_FAILED", "작업 ID를 파일 이름으로 쓸 수 없음"));
    // The id is shown escaped, so no line can be broken by it.
    for (const auto& m : log.messages()) EXPECT_EQ(m.find('\n'), std::string::npos) << m;
  }
  // The longest id allowed; the table above has 129 characters refused. Dots are fine inside an
  // id, but ".hidden" shows that one may not come first.
  EXPECT_TRUE(is_valid_job_id(std::string(128, 'a')));
  EXPECT_TRUE(is_valid_job_id("A-z_0.9"));
}

TEST_F(JobTaskTest, AnImageOverTheCapIsRefusedWhileItIsRead) {
  // 60 MiB is 62,914,560 bytes, clearly over the cap of 50 MiB, which is 52,428,800.
  std::string big(60u << 20, 'x');
  Reply announced = Reply::text(200, big);
  Reply chunked = Reply::text(200, big);
  chunked.chunked = true;  // no length given: the cap strikes while reading
  for (const Reply& r : {announced, chunked}) {
    server.clear_requests();
    server.script("GET", "/images/big.jpg", {r});
    run(job("j1", "/images/big.jpg"));
    // A single request: an image that is too large is final, unlike a bad status or a wrong hash,
    // and uses no further attempts.
    EXPECT_EQ(server.count("GET", "/images/big.jpg"), 1u);
    EXPECT_TRUE(sleeper->sleeps().empty());
    EXPECT_TRUE(files_in(pending).empty());
    EXPECT_EQ(reports("j1"), (std::vector<std::string>{failed_body("IMAGE_DOWNLOAD_FAILED", "이미지 크기 초과 (50 MiB)")}));
  }
}

TEST_F(JobTaskTest, AStalledBodyIsOneFailedAttempt) {
  // Must come before run(), which builds the client from these options. The 2 s stall is then well
  // past the limit of 300 ms.
  client_options.timeout = 300ms;
  Reply stalled = Reply::text(200, image);
  // The body stops after 100 of its 308 bytes, so the status has already arrived as 200 and the
  // failure falls in the reading of the body.
  stalled.stall_after = 100;
  stalled.stall = 2s;
  server.script("GET", "/images/a.jpg", {stalled, Reply::text(200, image)});
  run(job("j1"));
  EXPECT_TRUE(log.contains("[j1] 다운로드 오류 (1): error decoding response body"));
  EXPECT_EQ(sleeper->sleeps(), seconds_list({1}));
  // The file equals the second body exactly; nothing of the first 100 bytes may remain in front of
  // it.
  EXPECT_EQ(test::read_file(pending / "j1.img"), image);
}

TEST_F(JobTaskTest, TooManyRedirectsAreAFailedAttempt) {
  // Eleven redirects are one too many and ten are still followed, which puts the limit at exactly
  // ten. The error names the address the chain began with, not the hop where it gave up.
  server.redirect_chain("/images/r", 11, image);
  server.redirect_chain("/images/ten", 10, image);
  run(job("j1", "/images/r"));
  EXPECT_TRUE(log.contains("[j1] 다운로드 오류 (6): error following redirect for url (" + server.base_url() + "/images/r)"));
  EXPECT_EQ(reports("j1"), (std::vector<std::string>{failed_body("IMAGE_DOWNLOAD_FAILED", "다운로드 실패: 6회 재시도 후 포기")}));
  run(job("j2", "/images/ten"));
  EXPECT_EQ(test::read_file(pending / "j2.img"), image);
}

TEST_F(JobTaskTest, ARecordThatCannotBeWrittenIsReportedWithTheSystemText) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, "tiny")});
  PushJob j = job("j1");
  j.image_hash.clear();
  {
    // The image takes 4 bytes and fits. The record does not, as its keys alone need more than 40.
    // The inner scope lifts the limit again before the checks run.
    test::FileSizeLimit limit(40);  // room for the image, not for its record
    run(j);
  }
  // The same error is checked twice: here through the product's helper for EFBIG, and in the log
  // line below as literal text.
  EXPECT_EQ(reports("j1"), (std::vector<std::string>{failed_body("IMAGE_DOWNLOAD_FAILED", os_error_text(EFBIG))}));
  EXPECT_TRUE(log.contains("[poll:j1] 실패: File too large (os error 27)"));
  EXPECT_TRUE(files_in(pending).empty()) << "no image is left without its record";
}

TEST_F(JobTaskTest, AJobAlreadyInTheQueueIsNotOverwrittenNorQueuedTwice) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, image)});
  // A directory under the record's name is enough to count as queued, since the question is
  // whether the name is taken and not what it holds.
  fs::create_directories(pending / "j1.json");
  run(job("j1"));
  // What stands in the record's place stays; the server hears where the job is.
  EXPECT_TRUE(fs::is_directory(pending / "j1.json"));
  EXPECT_EQ(files_in(pending).size(), 1u);
  // The check comes before the claim. The job is still reported as processing, so the server
  // learns that this device already has it.
  EXPECT_EQ(server.count("POST", server.path("/print/job/j1/claim")), 0u);
  EXPECT_EQ(reports("j1"), (std::vector<std::string>{processing_report_body("kiosk-1")}));
}

// Should another writer race past the question, the files take a suffix and
// the record keeps the server's id, which the printer service's report names.
TEST_F(JobTaskTest, AWriterThatRacesPastTheQuestionGetsASuffix) {
  server.script("GET", "/images/a.jpg", {Reply::text(200, image)});
  // The handler runs while the task waits for its claim, after the task has looked for j1.json and
  // before it writes. It replaces the reply from SetUp and so has to grant the claim itself.
  server.on("POST", server.path("/print/job/j1/claim"), [&](const test::RecordedRequest&) {
    test::write_file(pending / "j1.json", "another writer's");
    return Reply::json(200, R"({"success":true})");
  });
  run(job("j1"));
  EXPECT_EQ(test::read_file(pending / "j1.json"), "another writer's");
  // Image and record move to the suffix together, so the pair still matches and the other writer's
  // file is left alone.
  EXPECT_EQ(test::read_file(pending / "j1-2.img"), image);
  auto record = read_queue_job(pending / "j1-2.json");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->job_id, "j1");
  EXPECT_EQ(record->image_path, (pending / "j1-2.img").string());
}

}  // namespace
}  // namespace lumivista::fetcher
