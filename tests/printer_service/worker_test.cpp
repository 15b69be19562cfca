#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "print_queue/queue.hpp"
#include "print_queue/maintenance.hpp"
#include "print_queue/queue_fixture.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::FakePrinter;

// A layer between a driver and the worker, adding a line of its own above
// every failure, as any layer may.
class AddsALine : public Printer {
 public:
  explicit AddsALine(std::unique_ptr<Printer> driver) : driver_(std::move(driver)) {}
  uint8_t kind() const override { return driver_->kind(); }
  Status connect() override { return driver_->connect(); }
  Status disconnect() override { return driver_->disconnect(); }
  PrinterStatus status() const override { return driver_->status(); }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override {
    return driver_->print(image_bytes, copies).context("프린터 계층에서 인쇄 실패");
  }
  void set_borderless(std::optional<bool> borderless) override { driver_->set_borderless(borderless); }
  void set_paper_size(std::optional<std::string> paper_size) override { driver_->set_paper_size(paper_size); }

 private:
  std::unique_ptr<Printer> driver_;
};

class Worker : public test::QueueTest {
 protected:
  static PrintResult ok_print() { return std::string("printed"); }
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& p : printer->prints()) out.push_back(p.bytes);
    return out;
  }
  std::vector<std::string> errors(const log::Capture& cap) const { return cap.messages(log::Level::Error); }

  // Runs a worker until no job is left in `pending`, its printer failing the
  // first print as `told` says, seen through a layer that adds a line when
  // `add_a_line`; the print calls the driver got.
  std::vector<std::string> run_told(const PrintError& told, bool add_a_line = false) {
    auto state = std::make_shared<FakePrinter::State>();
    state->print_script.push_back(told);
    auto w = make_worker();
    w.printer = std::make_unique<FakePrinter>(state);
    if (add_a_line) w.printer = std::make_unique<AddsALine>(std::move(w.printer));
    stop->store(false);
    sleeper.until = [&] { return list_job_files(pending).empty(); };
    PrintWorker::run(std::move(w));
    std::vector<std::string> prints;
    for (const auto& call : state->call_log()) {
      if (call.starts_with("print(")) prints.push_back(call);
    }
    return prints;
  }
};

TEST_F(Worker, PrintsInNameOrderAndFilesEachJobWithItsImage) {
  add_job("b");
  add_job("a", R"("copies":3,"paper_size":"4x6","borderless":true)");
  add_job("B");
  log::Capture cap;
  PrintWorker::run(make_worker());

  EXPECT_EQ(printed(), (std::vector<std::string>{"image of B", "image of a", "image of b"}));
  EXPECT_EQ(names(pending), std::vector<std::string>{});
  EXPECT_EQ(names(done), (std::vector<std::string>{"B.img", "B.json", "a.img", "a.json", "b.img", "b.json"}));
  auto calls = printer->call_log();
  std::vector<std::string> want = {
      "status", "connect", "set_paper_size(none)", "set_borderless(none)", "print(10 bytes, 1)",
      "status", "set_paper_size(4x6)", "set_borderless(true)", "print(10 bytes, 3)",
      "status", "set_paper_size(none)", "set_borderless(none)", "print(10 bytes, 1)"};
  EXPECT_EQ(calls, want);
  auto img = (pending / "a.img").string();
  for (const std::string& line : {std::string("[p1] 워커 시작"), fmt::format("[p1] 인쇄 시작 [a] img={} copies=3", img),
                                  std::string("[p1] 인쇄 완료 [a]: 10 bytes x3"), std::string("[p1] 완료 [a]"),
                                  std::string("[p1] 워커 종료")}) {
    EXPECT_TRUE(cap.contains(line)) << line;
  }
  EXPECT_TRUE(errors(cap).empty());
  // One idle wait after the scan that found nothing, and the loop ended.
  EXPECT_EQ(sleeper.sleeps(), std::vector<milliseconds>{milliseconds(200)});
}

TEST_F(Worker, ConnectsAgainWheneverThePrinterIsNotReady) {
  printer->disconnect_after_print = true;
  add_job("a", R"("copies":0)");
  add_job("b");
  PrintWorker::run(make_worker());
  auto calls = printer->call_log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connect"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "print(10 bytes, 0)"), 1);  // copies 0 handed on as it is
  EXPECT_EQ(names(done).size(), 4u);
}

TEST_F(Worker, PaperTypeDecidesWhichJobsItTakes) {
  add_job("none");
  add_job("large", R"("paper_type":"large")");
  add_job("upper", R"("paper_type":"Default")");
  add_job("small", R"("paper_type":"small")");
  put_whole(pending / "half.json", R"({"job_id":"half","image_pa)");
  auto w = make_worker();
  w.accepted_paper_types = std::vector<std::string>{"default", "large"};
  log::Capture cap;
  PrintWorker::run(std::move(w));

  EXPECT_EQ(printed(), (std::vector<std::string>{"image of large", "image of none"}));
  for (const char* left : {"half.json", "small.json", "upper.json"}) {
    EXPECT_TRUE(fs::exists(pending / left)) << left;
  }
  EXPECT_TRUE(cap.contains(R"([p1] paperType=Default 거부 (수락: ["default", "large"]) → skip)"));
  EXPECT_TRUE(errors(cap).empty());  // the half-written file is passed over silently
}

// A job file that cannot be read as a job is passed over while it may still
// be being written, and filed under `aborted` with its cause once it is old
// enough, by a worker that looks at paper types and by one that does not.
TEST_F(Worker, BadJobFilesWaitWhileYoungThenGoToAbortedWithTheirCause) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"half.json", "메타 파싱 실패 → aborted 이동: EOF while parsing a string at line 1 column 26"},
      {"latin1.json", "메타 파일 읽기 실패 → aborted 이동: stream did not contain valid UTF-8"},
      {"nested.json", "메타 파싱 실패 → aborted 이동: invalid type: sequence, expected struct QueueJob at line 1 column 1"},
      {"big.json", fmt::format("메타 파일 읽기 실패 → aborted 이동: 파일이 너무 큼: {} bytes (한도 {} bytes)",
                               64u << 20, kMaxJobFileBytes)},
      {"fifo.json", "메타 파일 읽기 실패 → aborted 이동: 일반 파일이 아님"},
  };
  for (bool paper_types : {true, false}) {
    SCOPED_TRACE(paper_types ? "with accepted paper types" : "taking every job");
    fs::remove_all(aborted);
    put_whole(pending / "half.json", R"({"job_id":"half","image_pa)");
    put_whole(pending / "latin1.json", "{\"job_id\":\"\xE9\",\"image_path\":\"x\"}");
    put_whole(pending / "nested.json", std::string(1 << 20, '['));
    {
      std::ofstream(pending / "big.json").close();
      fs::resize_file(pending / "big.json", 64u << 20);
    }
    ASSERT_EQ(::mkfifo((pending / "fifo.json").c_str(), 0600), 0);
    add_job("good");
    auto run = [&] {
      stop->store(false);
      auto w = make_worker();
      if (paper_types) w.accepted_paper_types = std::vector<std::string>{"default"};
      PrintWorker::run(std::move(w));
    };
    log::Capture young;
    run();
    EXPECT_TRUE(errors(young).empty());
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(pending / c.name)) << c.name;
    EXPECT_EQ(names(done), (std::vector<std::string>{"good.img", "good.json"}));

    for (const auto& c : cases) date(pending / c.name, std::chrono::seconds(6));
    log::Capture old;
    run();
    EXPECT_EQ(names(aborted), (std::vector<std::string>{"big.json", "fifo.json", "half.json", "latin1.json",
                                                        "nested.json"}));
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back("[p1] job 처리 실패: [p1] " + c.error);
    std::sort(want.begin(), want.end());
    auto got = errors(old);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(printer->prints().size(), paper_types ? 1u : 2u);
    fs::remove_all(done);
    fs::create_directories(done);
  }
}

TEST_F(Worker, ImageThatCannotBeReadAbortsTheJobAndIsReported) {
  test::FakePushPrintServer server;
  fs::create_directories(root / "elsewhere");
  auto outside = root / "elsewhere" / "x.img";
  test::write_file(outside, "not ours");

  auto url = server.server_url();
  put_whole(
      pending / "gone.json",
      fmt::format(R"({{"job_id":"J1","image_path":"{}","server_url":"{}","device_id":"dev"}})",
                  (pending / "gone.img").string(), url));
  put_whole(
      pending / "noid.json",
      fmt::format(R"({{"job_id":"","image_path":"{}","server_url":"{}"}})", (pending / "noid.img").string(), url));
  put_whole(
      pending / "out.json",
      fmt::format(R"({{"job_id":"J2","image_path":"{}","server_url":"{}"}})", outside.string(), url));

  auto w = make_worker();
  w.client = std::make_shared<http::Client>();
  log::Capture cap;
  PrintWorker::run(std::move(w));

  EXPECT_EQ(names(aborted), (std::vector<std::string>{"gone.json", "noid.json", "out.json"}));
  EXPECT_EQ(test::read_file(outside), "not ours");  // never printed, never moved
  EXPECT_TRUE(printer->prints().empty());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // none for the job without an id
  EXPECT_EQ(reqs[0].target, "/api/print/job/J1/status");
  EXPECT_EQ(reqs[0].body,
            R"({"deviceId":"dev","printer_id":"p1","reason":"이미지 파일 읽기 실패: No such file or directory","status":"aborted"})");
  EXPECT_EQ(reqs[1].target, "/api/print/job/J2/status");
  EXPECT_EQ(reqs[1].body, fmt::format(R"({{"deviceId":"","printer_id":"p1","reason":"이미지 파일 읽기 실패: pending 폴더 밖의 이미지: {}","status":"aborted"}})",
                                      outside.string()));
  EXPECT_TRUE(cap.contains("[p1] job 처리 실패: [p1] 이미지 파일 읽기 실패 → aborted 이동: No such file or directory"));
}

// Jobs that can never print are filed under `aborted` at once, each with its
// cause and (for a push job) an "aborted" report, without holding up the
// worker; the good jobs around them print exactly once.
TEST_F(Worker, JobsThatCanNeverPrintAreAbortedAtOnceAndReported) {
  test::FakePushPrintServer server;
  auto url = server.server_url();
  fs::create_directories(root / "elsewhere");
  auto outside = root / "elsewhere" / "photo.img";
  test::write_file(outside, "someone else's photo");
  add_job("a-good");
  add_job("b-copies", fmt::format(R"("copies":100,"server_url":"{}")", url));
  add_job("c-max-copies", R"("copies":99)");
  add_job("d-undecodable", fmt::format(R"("server_url":"{}")", url));
  // The text after the NUL normalises back into `pending`; the system would
  // stop at the NUL, at the photo outside.
  put_whole(pending / "e-nul.json",
            fmt::format(R"({{"job_id":"e-nul","image_path":"{}\u0000/../../pending/a-good.img"}})", outside.string()));
  ASSERT_EQ(::mkfifo((pending / "f-fifo.img").c_str(), 0600), 0);
  put_whole(pending / "f-fifo.json",
            fmt::format(R"({{"job_id":"f-fifo","image_path":"{}"}})", (pending / "f-fifo.img").string()));
  add_job("g-good");
  {
    std::lock_guard l(printer->mutex);
    printer->print_script.push_back(ok_print());                                    // a-good
    printer->print_script.push_back(ok_print());                                    // c-max-copies
    printer->print_script.push_back(undecodable_picture(Error("PNG decoding failed: incorrect header check")));  // d
  }
  auto w = make_worker();
  w.client = std::make_shared<http::Client>();
  log::Capture cap;
  PrintWorker::run(std::move(w));

  EXPECT_EQ(printed(), (std::vector<std::string>{"image of a-good", "image of c-max-copies", "image of g-good"}));
  EXPECT_EQ(names(aborted), (std::vector<std::string>{"b-copies.json", "d-undecodable.json", "e-nul.json",
                                                      "f-fifo.json"}));
  EXPECT_EQ(test::read_file(outside), "someone else's photo");
  auto errs = errors(cap);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0], "[p1] job 처리 실패: [p1] 매수 100 가 한도 99 를 넘음 → aborted 이동");
  EXPECT_EQ(errs[1], "[p1] job 처리 실패: [p1] 이미지 디코딩 실패 → aborted 이동: PNG decoding failed: incorrect header check");
  EXPECT_EQ(errs[2], fmt::format("[p1] job 처리 실패: [p1] 이미지 파일 읽기 실패 → aborted 이동: 이미지 경로에 제어 문자가 "
                                 "있음: \"{}\\u0000/../../pending/a-good.img\"", outside.string()));
  EXPECT_EQ(errs[3], "[p1] job 처리 실패: [p1] 이미지 파일 읽기 실패 → aborted 이동: 일반 파일이 아님");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"","printer_id":"p1","reason":"매수 100 가 한도 99 를 넘음","status":"aborted"})");
  EXPECT_EQ(reqs[1].body, R"({"deviceId":"","printer_id":"p1","reason":"이미지 디코딩 실패: PNG decoding failed: incorrect header check","status":"aborted"})");
  // No back-off: one scan took them all, then the one idle wait.
  EXPECT_EQ(sleeper.sleeps(), std::vector<milliseconds>{milliseconds(200)});
}

// A picture one printer can never print is left to the other workers that
// accept its paper type and not taken again by the one that refused it; it
// is filed with one report once each of them has refused it, at once when
// only the refusing worker takes its paper type.
TEST_F(Worker, APictureNoTryHereCanPrintWaitsForTheOtherWorkersThatTakeItsPaper) {
  test::FakePushPrintServer server;
  const std::string push = fmt::format(R"("server_url":"{}")", server.server_url());
  add_job("a-default", push);
  add_job("b-large", push + R"(,"paper_type":"large")");
  add_job("c-good");
  auto refusal = [](const char* why) { return PrintResult(not_printable_here(Error(why))); };
  {
    std::lock_guard l(printer->mutex);
    printer->print_script.push_back(refusal("no rows at 64 dots"));   // a
    printer->print_script.push_back(refusal("too tall at 64 dots"));  // b
  }
  auto other = std::make_shared<FakePrinter::State>();
  other->print_script.push_back(refusal("no rows at 128 dots"));
  auto refusals = std::make_shared<PictureRefusals>(
      std::vector<std::optional<std::vector<std::string>>>{std::nullopt, std::vector<std::string>{"default"}});
  auto client = std::make_shared<http::Client>();
  auto worker = [&](const std::string& label, size_t number, std::shared_ptr<FakePrinter::State> state) {
    auto w = make_worker(label);
    w.printer = std::make_unique<FakePrinter>(std::move(state));
    w.refusals = refusals;
    w.number = number;
    w.client = client;
    return w;
  };
  log::Capture cap;
  PrintWorker::run(worker("p1", 0, printer));
  // Its next scan passed a over and found nothing else.
  EXPECT_EQ(printer->call_log().size(), 1u + 3 * 4);
  EXPECT_EQ(printed(), std::vector<std::string>{"image of c-good"});
  EXPECT_EQ(names(aborted), std::vector<std::string>{"b-large.json"});
  EXPECT_TRUE(fs::exists(pending / "a-default.json"));
  EXPECT_EQ(sleeper.sleeps(), std::vector<milliseconds>{milliseconds(200)});

  stop->store(false);
  PrintWorker::run(worker("p2", 1, other));
  EXPECT_EQ(names(aborted), (std::vector<std::string>{"a-default.json", "b-large.json"}));
  EXPECT_TRUE(refusals->empty());
  EXPECT_EQ(errors(cap), (std::vector<std::string>{
                             "[p1] job 처리 실패: [p1] 이 프린터로 인쇄할 수 없는 이미지 → 다른 프린터에 claim 되돌림: "
                             "no rows at 64 dots",
                             "[p1] job 처리 실패: [p1] 이 프린터로 인쇄할 수 없는 이미지 → aborted 이동: too tall at 64 dots",
                             "[p2] job 처리 실패: [p2] 이 프린터로 인쇄할 수 없는 이미지 → aborted 이동: no rows at 128 dots",
                         }));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/print/job/b-large/status");
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"","printer_id":"p1","reason":"too tall at 64 dots","status":"aborted"})");
  EXPECT_EQ(reqs[1].target, "/api/print/job/a-default/status");
  EXPECT_EQ(reqs[1].body, R"({"deviceId":"","printer_id":"p2","reason":"no rows at 128 dots","status":"aborted"})");
}

// What the workers know of a job is that of the job written under its name
// then, and lasts no longer than pending's clean-up would keep the job.
TEST(PictureRefusals, EachWorkerThatTakesTheJobsPaperRefusesItOnceBeforeItIsFiled) {
  using Accepted = std::optional<std::vector<std::string>>;
  using std::chrono::seconds;
  PictureRefusals r({Accepted{}, Accepted{{"large"}}, Accepted{{"default", "small"}}});
  const auto t0 = std::chrono::system_clock::now();
  const PictureRefusals::Job a{"a.json", t0};
  EXPECT_FALSE(r.refuse(a, 0, "default", t0));  // worker 2 takes it too
  EXPECT_TRUE(r.refused(a, 0));
  EXPECT_FALSE(r.refused(a, 2));
  EXPECT_FALSE(r.refused({"a.json", t0 + seconds(1)}, 0));  // another job under the same name
  EXPECT_TRUE(r.refuse(a, 2, "default", t0));
  EXPECT_TRUE(r.empty());  // the job is the last refuser's to file

  EXPECT_TRUE(r.refuse({"b.json", t0}, 0, "photo", t0));  // nobody else takes photo
  EXPECT_FALSE(r.refuse({"c.json", t0}, 1, "large", t0));  // worker 0 takes every paper
  const PictureRefusals::Job d{"d.json", t0 + kPendingMaxAge + seconds(1)};
  EXPECT_FALSE(r.refuse(d, 2, "small", d.written));
  EXPECT_FALSE(r.refused({"c.json", t0}, 1));  // c was long gone from pending
  EXPECT_TRUE(r.refused(d, 2));
  r.forget("d.json");
  EXPECT_TRUE(r.empty());
}

// A failed allocation (or any exception) while a job is handled fails that
// job alone: it is filed under `aborted`, and the worker goes on.
TEST_F(Worker, ExceptionInAJobFailsThatJobOnly) {
  add_job("a");
  add_job("b");
  printer->on_print = [&](const FakePrinter::Printed& p) {
    if (p.bytes == "image of a") throw std::bad_alloc();
  };
  log::Capture cap;
  PrintWorker::run(make_worker());
  EXPECT_EQ(names(aborted), std::vector<std::string>{"a.json"});
  EXPECT_EQ(names(done), (std::vector<std::string>{"b.img", "b.json"}));
  EXPECT_EQ(errors(cap), std::vector<std::string>{"[p1] job 처리 실패: [p1] 작업 처리 중 예외 → aborted 이동: std::bad_alloc"});
}

// A job given back after a failed print keeps its producer's time, so the
// one-hour clean-up takes the job file and its image together.
TEST_F(Worker, GivenBackJobKeepsItsProducersTime) {
  auto image = add_job("a");
  date(image, std::chrono::minutes(50));
  date(pending / "a.json", std::chrono::minutes(50));
  auto written = fs::last_write_time(pending / "a.json");
  test::FakePrinter(printer).fail_print("용지 없음", 1);
  sleeper.until = [&] { return printer->call_log().size() >= 4; };
  PrintWorker::run(make_worker());
  ASSERT_TRUE(fs::exists(pending / "a.json"));
  EXPECT_EQ(fs::last_write_time(pending / "a.json"), written);

  clock.advance(std::chrono::minutes(11));
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_EQ(names(pending), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(aborted));
}

TEST_F(Worker, CompletedJobIsReportedOnceFiledAndAFailingServerChangesNothing) {
  test::FakePushPrintServer server;
  std::atomic<bool> filed_at_report = false;
  server.on("POST", "/api//print/job/J1/status", [&](const test::RecordedRequest&) {
    filed_at_report = fs::exists(done / "J1.json") && !fs::exists(pending / "J1.json.inflight_p1");
    return test::Reply::json(500, "{}");
  });
  add_job("J1", fmt::format(R"("server_url":"{}/")", server.server_url()));
  add_job("J2", R"("server_url":"")");
  auto w = make_worker();
  w.client = std::make_shared<http::Client>();
  log::Capture cap;
  PrintWorker::run(std::move(w));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api//print/job/J1/status");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"","printer_id":"p1","status":"completed"})");
  EXPECT_TRUE(filed_at_report) << "a cut while the report waits must leave the job printed";
  EXPECT_EQ(names(done).size(), 4u);
  EXPECT_TRUE(cap.messages(log::Level::Warn).empty());
  EXPECT_TRUE(errors(cap).empty());
}

TEST_F(Worker, PrinterThatCannotConnectMakesTheWorkerWaitLongerEachTime) {
  test::FakePrinter(printer).fail_connect("프린터 없음", 6);
  add_job("a");
  add_job("b");
  sleeper.until = [&] { return printer->prints().size() == 2; };
  log::Capture cap;
  PrintWorker::run(make_worker());

  // Given back and waited on each time; the waits double up to the limit.
  std::vector<milliseconds> want = {milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                    milliseconds(8000), milliseconds(16000), milliseconds(30000)};
  auto sleeps = sleeper.sleeps();
  ASSERT_GE(sleeps.size(), want.size());
  EXPECT_EQ(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + 6), want);
  EXPECT_EQ(printed(), (std::vector<std::string>{"image of a", "image of b"}));
  auto errs = errors(cap);
  ASSERT_EQ(errs.size(), 6u);  // one attempt per wait: b is not tried against a dead printer
  EXPECT_EQ(errs[0], "[p1] job 처리 실패: [p1] 연결 실패 → claim 되돌림: 프린터 없음");
  EXPECT_EQ(names(done).size(), 4u);
}

TEST_F(Worker, FailedPrintWaitsWhileOtherJobsGoOn) {
  test::FakePrinter(printer).fail_print("용지 없음", 1);
  add_job("a");
  add_job("b");
  sleeper.until = [&] { return list_job_files(pending).empty(); };
  log::Capture cap;
  PrintWorker::run(make_worker());

  EXPECT_EQ(printed(), (std::vector<std::string>{"image of b", "image of a"}));
  auto calls = printer->call_log();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "print(10 bytes, 1)"), 3);
  // a was not tried again before its wait had passed, and not in a spin either.
  milliseconds waited{0};
  for (auto s : sleeper.sleeps()) waited += s;
  EXPECT_GE(waited, milliseconds(1000));
  EXPECT_LE(sleeper.sleeps().size(), 7u);
  auto errs = errors(cap);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "[p1] job 처리 실패: [p1] 인쇄 실패 → claim 되돌림: 용지 없음");
}

TEST_F(Worker, PrintedJobThatCannotBeFiledIsNeverPrintedAgain) {
  test::FakePushPrintServer server;
  std::atomic<bool> marked_at_report = false;
  server.on("POST", "/api/print/job/a/status", [&](const test::RecordedRequest&) {
    marked_at_report = fs::exists(pending / "a.json.printed_p1");
    return test::Reply::json(200, "{}");
  });
  add_job("a", fmt::format(R"("server_url":"{}")", server.server_url()));
  fs::remove_all(done);
  log::Capture cap;
  auto w = make_worker();
  w.client = std::make_shared<http::Client>();
  PrintWorker::run(std::move(w));
  ASSERT_EQ(printer->prints().size(), 1u);
  // Reported as printed, once the mark is there.
  EXPECT_EQ(server.count("POST", "/api/print/job/a/status"), 1u);
  EXPECT_TRUE(marked_at_report);
  EXPECT_TRUE(cap.contains(fmt::format("[p1] job 처리 실패: done 이동 실패: {}", (done / "a.json").string())));
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.img", "a.json.printed_p1"}));

  // Neither the clean-up of claims nor a later worker takes it up again.
  clock.advance(std::chrono::minutes(10));
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.img", "a.json.printed_p1"}));
  stop->store(false);
  PrintWorker::run(make_worker());
  EXPECT_EQ(printer->prints().size(), 1u);
}

TEST_F(Worker, StopFlagEndsTheLoopAfterTheJobInHand) {
  add_job("a");
  add_job("b");
  add_job("c");
  printer->on_print = [&](const FakePrinter::Printed&) { stop->store(true); };
  log::Capture cap;
  PrintWorker::run(make_worker());
  EXPECT_EQ(printed(), std::vector<std::string>{"image of a"});
  EXPECT_EQ(names(done), (std::vector<std::string>{"a.img", "a.json"}));
  EXPECT_TRUE(fs::exists(pending / "b.json") && fs::exists(pending / "c.json"));
  EXPECT_TRUE(cap.contains("[p1] 워커 종료"));
  EXPECT_TRUE(sleeper.sleeps().empty());
}

// A print the stop ended between two copies goes back owing only the
// copies not printed, under its producer's time and with the rest of its
// record as it was, and the next print asks for those alone; one stopped
// before its first copy, or whose copy in hand was cut short, goes back
// owing that copy too.
TEST_F(Worker, AStopBetweenCopiesGivesTheJobBackOwingOnlyTheCopiesNotPrinted) {
  struct Case {
    const char* what;
    PrintError stop;
    uint32_t owed;
    std::string line;
  } cases[] = {
      {"after two copies", stopped_print(2), 3, "[p1] 종료 요청으로 인쇄 중단 [a]: 2/5매 인쇄 → 남은 3매 claim 되돌림"},
      {"the third copy's write given up", stopped_print(2, Error("write timed out").add_context("COM 포트 전송 실패 (offset 0)")),
       3, "[p1] 종료 요청으로 인쇄 중단 [a]: 2/5매 인쇄 → 남은 3매 claim 되돌림 — COM 포트 전송 실패 (offset 0): write timed out"},
      {"before the first copy", stopped_print(0), 5, "[p1] 종료 요청으로 인쇄 중단 [a]: 0/5매 인쇄 → 남은 5매 claim 되돌림"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_job("a", R"("copies":5,"paper_type":"large","paper_size":"4x6","borderless":true)");
    date(pending / "a.json", std::chrono::minutes(50));
    const auto written = fs::last_write_time(pending / "a.json");
    auto asked = read_queue_job(pending / "a.json");
    ASSERT_TRUE(asked);
    log::Capture cap;
    auto prints = run_told(c.stop);
    EXPECT_EQ(prints, (std::vector<std::string>{"print(10 bytes, 5)", fmt::format("print(10 bytes, {})", c.owed)}));
    // Filed as it was given back.
    QueueJob want = *asked;
    want.copies = c.owed;
    auto filed = read_queue_job(done / "a.json");
    ASSERT_TRUE(filed);
    EXPECT_EQ(*filed, want);
    EXPECT_EQ(fs::last_write_time(done / "a.json"), written);
    EXPECT_TRUE(cap.contains(c.line));
    EXPECT_TRUE(errors(cap).empty());
    fs::remove_all(done);
    fs::create_directories(done);
  }
}

// A print that fails for the printer's sake after some copies went out whole
// stays a failure (its error line, its wait before the next try) but goes
// back owing only the copies not handed over, so the next try prints those
// alone; when none went out it goes back whole, as before.
TEST_F(Worker, AFailedPrintGivesTheJobBackOwingOnlyTheCopiesNotHandedOver) {
  const Error cause = Error("write timed out").add_context("COM 포트 전송 실패 (offset 0)");
  struct Case {
    const char* what;
    uint32_t handed, owed;
    std::vector<std::string> info;  // the worker's lines about the copies
  } cases[] = {
      {"two of five handed over", 2, 3, {"[p1] 인쇄 실패 [a]: 2/5매 인쇄 → 남은 3매 claim 되돌림"}},
      {"none handed over", 0, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_job("a", R"("copies":5,"paper_size":"4x6")");
    auto asked = read_queue_job(pending / "a.json");
    ASSERT_TRUE(asked);
    log::Capture cap;
    const size_t slept_before = sleeper.sleeps().size();
    EXPECT_EQ(run_told(failed_after_copies(c.handed, cause)),
              (std::vector<std::string>{"print(10 bytes, 5)", fmt::format("print(10 bytes, {})", c.owed)}));
    EXPECT_EQ(errors(cap),
              std::vector<std::string>{"[p1] job 처리 실패: [p1] 인쇄 실패 → claim 되돌림: COM 포트 전송 실패 (offset 0)"});
    std::vector<std::string> info;
    for (const auto& line : cap.messages(log::Level::Info)) {
      if (line.find("매 인쇄 →") != std::string::npos) info.push_back(line);
    }
    EXPECT_EQ(info, c.info);
    // Tried again only after the failed print's wait.
    const auto sleeps = sleeper.sleeps();
    milliseconds waited{0};
    for (size_t i = slept_before; i < sleeps.size(); ++i) waited += sleeps[i];
    EXPECT_GE(waited, milliseconds(1000));
    QueueJob want = *asked;
    want.copies = c.owed;
    auto filed = read_queue_job(done / "a.json");
    ASSERT_TRUE(filed);
    EXPECT_EQ(*filed, want);
    fs::remove_all(done);
    fs::create_directories(done);
  }
}

// What a driver tells the worker travels beside its words: with a line added
// on the way, a stop after copy 2 of 5 still gives the job back owing 3, and
// a picture that cannot be printed is still filed as such.
TEST_F(Worker, ALineAddedOnTheWayChangesNothingOfWhatTheDriverTold) {
  struct Case {
    const char* what;
    PrintError told;
    std::vector<std::string> prints;
    fs::path filed;
    std::string line;
  } cases[] = {
      {"a stop after two copies", stopped_print(2), {"print(10 bytes, 5)", "print(10 bytes, 3)"}, done / "a.json",
       "[p1] 종료 요청으로 인쇄 중단 [a]: 2/5매 인쇄 → 남은 3매 claim 되돌림"},
      {"an undecodable picture", undecodable_picture(Error("PNG decoding failed")), {"print(10 bytes, 5)"},
       aborted / "a.json", "[p1] job 처리 실패: [p1] 이미지 디코딩 실패 → aborted 이동: PNG decoding failed"},
      {"a picture too tall here", not_printable_here(Error("too tall at 64 dots")), {"print(10 bytes, 5)"},
       aborted / "a.json",
       "[p1] job 처리 실패: [p1] 이 프린터로 인쇄할 수 없는 이미지 → aborted 이동: too tall at 64 dots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_job("a", R"("copies":5)");
    log::Capture cap;
    EXPECT_EQ(run_told(c.told, true), c.prints);
    EXPECT_TRUE(fs::exists(c.filed));
    EXPECT_TRUE(cap.contains(c.line));
    for (const auto& folder : {done, aborted}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    fs::remove_all(pending);
    fs::create_directories(pending);
  }
}

// Asked to stop while it connects, the worker has not begun the print: the
// claim goes back whole for the next run, and nothing reaches the printer.
TEST_F(Worker, AClaimNotStartedWhenTheStopComesIsGivenBack) {
  add_job("a");
  printer->on_connect = [&] { stop->store(true); };
  log::Capture cap;
  PrintWorker::run(make_worker());
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.img", "a.json"}));
  EXPECT_FALSE(cap.contains("인쇄 실패"));
  EXPECT_TRUE(cap.contains("[p1] 워커 종료"));
}

TEST_F(Worker, UnusableLabelFailsEveryClaimAndLeavesTheJob) {
  add_job("a");
  log::Capture cap;
  PrintWorker::run(make_worker("../x"));
  EXPECT_TRUE(fs::exists(pending / "a.json"));
  EXPECT_TRUE(printer->call_log().empty());
  auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with(fmt::format("[../x] claim 오류 ({}): ", (pending / "a.json").string())));
}

// A job that waited in `pending` longer than the claim limit must not look
// orphaned the moment it is claimed: a clean-up pass during its print leaves
// the claim alone, and the job is printed once and filed.
TEST_F(Worker, CleanUpDuringAPrintLeavesTheFreshClaimAlone) {
  add_job("a");
  auto old = fs::file_time_type::clock::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now() - std::chrono::minutes(20)));
  fs::last_write_time(pending / "a.json", old);
  printer->on_print = [&](const FakePrinter::Printed&) { run_queue_maintenance(pending, done, aborted, clock); };
  log::Capture cap;
  PrintWorker::run(make_worker());
  EXPECT_EQ(printer->prints().size(), 1u);
  EXPECT_EQ(names(done), (std::vector<std::string>{"a.img", "a.json"}));
  EXPECT_TRUE(errors(cap).empty());
}

}  // namespace
}  // namespace lumivista
