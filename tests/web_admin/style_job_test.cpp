// The style print job against the fake style service and central server: its
// outcomes from the generate answer and the status polls (with a fake clock,
// so the 240 s limit passes at once), the exact session and error reports,
// the form it sends, the photo preparation, the paper types and the result
// download; and the runner's limit on jobs at once.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "image_proc/image.hpp"
#include "kiosk_fixture.hpp"
#include "large_allocations.hpp"
#include "support/descriptors_taken.hpp"
#include "web_admin/style_job.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::FakeStyleService;
using lumivista::test::Reply;
using namespace std::chrono_literals;

// A queued job as the tests compare it. paper_type is empty when the record has none or holds
// something other than a string; image is the content of the file, not its path.
struct QueuedJob {
  std::string job_id;
  std::optional<std::string> paper_type;
  std::string image;
  bool operator==(const QueuedJob&) const = default;
};

// The jobs in the print queue's pending folder, by job id.
std::vector<QueuedJob> queued_jobs() {
  std::vector<QueuedJob> out;
  fs::path pending = data_dir() / "pending";
  // The folder may not exist yet, and reset_peers() removes it. Both mean that no job is queued,
  // and without this check the iterator would throw.
  if (!fs::exists(pending)) return out;
  for (const auto& entry : fs::directory_iterator(pending)) {
    if (entry.path().extension() != ".json") continue;
    auto record = nlohmann::json::parse(lumivista::test::read_file(entry.path()));
    std::optional<std::string> paper;
    if (record.contains("paper_type") && record["paper_type"].is_string()) paper = record["paper_type"];
    // The picture is read through the path in the record, so a record pointing at a file that is
    // gone shows up as well.
    out.push_back({record["job_id"], paper, lumivista::test::read_file(record["image_path"].get<std::string>())});
  }
  // A directory is listed in no fixed order; sorting by id lets the tests compare by position.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.job_id < b.job_id; });
  return out;
}

// The tag part of "kiosk-<tag>-<seconds>".
std::vector<std::string> queued_tags() {
  std::vector<std::string> out;
  // "kiosk-" is 6 characters long, and the last dash stands before the seconds. For
  // kiosk-auto-3-large-1700000000 that dash is at 18, so 12 characters from position 6 give
  // auto-3-large. Searching from the end keeps the dashes inside a tag.
  for (const auto& j : queued_jobs()) out.push_back(j.job_id.substr(6, j.job_id.rfind('-') - 6));
  return out;
}

// A real PNG of one flat colour, for tests in which the photo has to be decodable.
std::string picture(uint32_t w, uint32_t h) {
  return image::encode_png(image::Image::filled(w, h, 3, 90)).value();
}

// The constructor sets up everything a job needs to succeed except the generate answer, which each
// test scripts itself. run() works on the calling thread, so tickets, requests and queue can be
// checked as soon as it returns.
class StyleJobTest : public test::KioskFixture {
 protected:
  StyleJobTest() {
    // These two values reappear in the expected session and error reports, so a change here has to
    // be made there too.
    settings([](DisplaySettings& s) {
      s.device_id = "dev-1";
      s.location = "home";
    });
    store_code("STORE-1");
    style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("K-1"));
    style.on("POST", std::string(FakeStyleService::kErrorLog), Reply::json(200, "{}"));
    central.on("POST", "/api/kiosk/session", Reply::json(200, "{}"));
    style.result("a.png", FakeStyleService::png_picture());
  }

  // No value writes a configuration without push_print, and an empty string writes push_print with
  // an empty location. The job must refuse both.
  void store_code(std::optional<std::string> location) {
    Config config;
    if (location) {
      config.push_print = PushPrintConfig{};
      config.push_print->location = *location;
    }
    // ASSERT_TRUE needs a function that returns void, and it leaves this function only: the
    // calling test goes on.
    ASSERT_TRUE(Config::save(config, jobs_options.config_path));
  }

  // A new waiting ticket and its job, run to its end on this thread.
  uint32_t run(std::optional<std::string> print_types = std::nullopt, std::string album_id = "",
               std::optional<std::string> prompt_vars = std::nullopt, std::string photo = "photo-bytes") {
    // The style id, name and session are those that session_report() expects.
    uint32_t ticket = queue().enqueue("st-1", "만화", "sess-1");
    run_style_print_job({ticket, "sess-1", std::move(photo), "st-1", "만화", std::move(album_id),
                         std::move(print_types), std::move(prompt_vars)},
                        queue(), peers(), jobs_options, sleeper);
    return ticket;
  }

  Ticket ticket_of(uint32_t n) {
    for (const auto& t : queue().snapshot()) {
      if (t.ticket == n) return t;
    }
    // ASSERT cannot be used in a function that returns a value. The failure is recorded and an
    // empty ticket goes back, so the caller's checks still run.
    ADD_FAILURE() << "no ticket " << n;
    return {};
  }

  // Clears what the servers recorded and the queued jobs. Scripted replies, the key file and the
  // tickets stay, so ticket numbers go on rising from case to case.
  void reset_peers() {
    style.clear_requests();
    central.clear_requests();
    fs::remove_all(data_dir() / "pending");
  }

  // The raw bodies in the order received, so that comparing them also covers the number of reports
  // and the order of their keys.
  std::vector<std::string> session_reports() {
    std::vector<std::string> out;
    for (const auto& r : central.requests("POST", "/api/kiosk/session")) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> error_reports() {
    std::vector<std::string> out;
    for (const auto& r : style.requests("POST", FakeStyleService::kErrorLog)) out.push_back(r.body);
    return out;
  }
  size_t status_requests(std::string_view job) { return style.count("GET", FakeStyleService::status_route(job)); }
  // Seconds of the fake clock, which moves when the job sleeps. To match a report's ts this has to
  // be read after the run.
  uint64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
};

// The doubled braces are how fmt writes a single one. The keys stand in alphabetical order, as
// nlohmann::json writes them.
std::string session_report(std::string_view image_url) {
  return fmt::format(R"({{"device_id":"dev-1","image_url":"{}","location":"home","session_id":"sess-1",)"
                     R"("style_id":"st-1","style_name":"만화"}})",
                     image_url);
}

TEST_F(StyleJobTest, GenerateAnswersAndPollsEndTheTicketAsTheyShould) {
  const std::string pic = style.result_url("a.png");
  const std::string gen(FakeStyleService::kGenerate);
  // The cases share the generate route, so each sets its replies in "script" just before its run.
  // "polls" is the expected number of status requests for J-1, and 0 means the generate answer
  // alone settled the ticket. Two unfinished polls and then the done one make 3.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::optional<std::string> error;  // none: done with `pic`
    size_t polls;
  } cases[] = {
      {"the picture at once", [&] { style.on("POST", gen, FakeStyleService::generated(pic)); }, std::nullopt, 0},
      {"both addresses: the composite",
       [&] {
         style.on("POST", gen, Reply::json(200, nlohmann::json{{"success", true}, {"ai_image_url", "http://x/ai"},
                                                               {"composite_url", pic}}.dump()));
       },
       std::nullopt, 0},
      {"the ai image alone",
       [&] { style.on("POST", gen, Reply::json(200, nlohmann::json{{"success", true}, {"ai_image_url", pic}}.dump())); },
       std::nullopt, 0},
      {"three polls", [&] { style.generate_then_poll("J-1", 2, FakeStyleService::status_done(pic)); }, std::nullopt, 3},
      {"polls that fail or are not JSON go on",
       [&] {
         style.on("POST", gen, FakeStyleService::generated_job("J-1"));
         // A 500 and a page that is not JSON each use up a poll without ending the job; the third
         // poll brings the picture.
         style.script("GET", FakeStyleService::status_route("J-1"),
                      {Reply::text(500, "down"), Reply::text(200, "<html>"), FakeStyleService::status_done(pic)});
       },
       std::nullopt, 3},
      {"failed, even with an address",
       [&] {
         // The status "failed" outweighs the address beside it. One unfinished poll and the failed
         // one make 2.
         style.generate_then_poll("J-1", 1, Reply::json(200, nlohmann::json{{"composite_url", pic}, {"status", "failed"}}.dump()));
       },
       "서버 AI 처리 실패", 2},
      {"refused with a body", [&] { style.on("POST", gen, Reply::text(500, "trace: key K-1 rejected")); },
       "generate-and-print HTTP 500 Internal Server Error", 0},
      {"not JSON", [&] { style.on("POST", gen, Reply::text(200, "<html>busy</html>")); },
       "응답 파싱 실패: error decoding response body", 0},
      {"success false", [&] { style.on("POST", gen, FakeStyleService::generate_refused("quota exceeded")); },
       "generate-and-print 실패: quota exceeded", 0},
      {"success false without a message", [&] { style.on("POST", gen, FakeStyleService::generate_refused(std::nullopt)); },
       "generate-and-print 실패: unknown", 0},
      {"success as a text", [&] { style.on("POST", gen, Reply::json(200, R"({"success":"true","job_id":"J-1"})")); },
       "generate-and-print 실패: unknown", 0},
      {"success without job id or address", [&] { style.on("POST", gen, Reply::json(200, R"({"success":true})")); },
       "generate-and-print 응답에 job_id/이미지 주소 없음", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing comes before the script and the run, so the counts below belong to this case alone.
    reset_peers();
    c.script();
    log::Capture logs;
    uint32_t n = run();
    Ticket t = ticket_of(n);
    EXPECT_EQ(status_requests("J-1"), c.polls);
    if (!c.error) {
      EXPECT_EQ(t.status, TicketStatus::Done);
      EXPECT_EQ(t.error, std::nullopt);
      EXPECT_EQ(t.image_url, pic);
      EXPECT_EQ(queued_jobs().size(), 1u);
      // Without print types the job falls back to one large print, and the tag carries the ticket
      // number.
      EXPECT_EQ(queued_tags(), std::vector<std::string>{fmt::format("auto-{}-large", n)});
      EXPECT_EQ(session_reports(), std::vector<std::string>{session_report(pic)});
      // The two reports exclude each other: a finished ticket sends a session report, a failed one
      // an error report.
      EXPECT_TRUE(error_reports().empty());
    } else {
      EXPECT_EQ(t.status, TicketStatus::Failed);
      EXPECT_EQ(t.error, c.error);
      EXPECT_EQ(t.image_url, std::nullopt);
      EXPECT_TRUE(queued_jobs().empty());
      EXPECT_TRUE(session_reports().empty());
      // Built after the run because polling has moved the clock, and ts must be the time at which
      // the job failed. dump() sorts the keys, so their order here does not matter.
      nlohmann::json report = {{"device_id", "dev-1"}, {"location", "home"}, {"message", *c.error},
                                {"source", "kiosk"},     {"ticket", n},          {"ts", now_secs()}};
      EXPECT_EQ(error_reports(), std::vector<std::string>{report.dump()});
      EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} {}", n, *c.error)));
      // "rejected" occurs in the body of the refused answer, next to a key. Finding it in the log
      // would mean that the body had been written there.
      for (const auto& m : logs.messages()) EXPECT_EQ(m.find("rejected"), std::string::npos) << m;
    }
  }
}

TEST_F(StyleJobTest, PollingStopsAfterTwoHundredFortySecondsOfTheClock) {
  // 10,000 unfinished answers are far more than the limit allows, so only the clock can end the
  // polling.
  style.generate_then_poll("J-9", 10'000, Reply::json(200, R"({"status":"processing"})"));
  auto start = clock.steady();
  uint32_t n = run();
  EXPECT_EQ(ticket_of(n).error, "generate-and-print 폴링 타임아웃 (240초)");
  // A poll every 2 s until more than 240 s have passed.
  EXPECT_EQ(status_requests("J-9"), 121u);
  auto sleeps = sleeper.sleeps();
  // After 120 pauses exactly 240 s have passed, which is not more than 240, so one more round
  // follows: 121 × 2 s = 242 s.
  EXPECT_EQ(sleeps.size(), 121u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 2s; }));
  EXPECT_EQ(clock.steady() - start, 242s);
  EXPECT_EQ(error_reports().size(), 1u);
}

TEST_F(StyleJobTest, FailuresBeforeTheGenerateRequest) {
  // The generate route would answer with a picture, so a failed ticket here must have stopped
  // before reaching it.
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
  // No store code: nothing reaches the style service's generate route.
  for (auto code : {std::optional<std::string>(), std::optional<std::string>("")}) {
    reset_peers();
    store_code(code);
    uint32_t n = run();
    EXPECT_EQ(ticket_of(n).error, "push_print.location 미설정 (IPP 매장 코드 필요)");
    EXPECT_EQ(style.count("POST", FakeStyleService::kGenerate), 0u);
  }
  // The code is put back, or the next run would fail on it again and not get as far as the key.
  store_code("STORE-1");

  // No key: the registration is refused.
  reset_peers();
  // With the file gone the client has to register, and there it meets the 503. The ticket's error
  // puts its own prefix before the registration's text.
  fs::remove(style_key_path());
  style.on("POST", std::string(FakeStyleService::kRegister), Reply::text(503, "no"));
  uint32_t n = run();
  EXPECT_EQ(ticket_of(n).error, "IPP 키 오류: IPP 키 등록 실패: 503 Service Unavailable");

  // A generate request that never arrives.
  style.on("POST", std::string(FakeStyleService::kRegister), FakeStyleService::key("K-1"));
  // The key is stored through the working service first. The client for the dead address then
  // finds it on disk and fails at the generate request, not at the key.
  ASSERT_TRUE(peers().style.register_style_key());
  StyleClientOptions gone;
  gone.base_url = test::unreachable_base("/api/v1/ipp");
  Peers elsewhere(peers().central, gone, peers().caricature);
  n = queue().enqueue("st-1", "만화", "sess-1");
  // Called directly, since run() would use the fixture's own peers and so reach the working
  // service.
  run_style_print_job({n, "sess-1", "p", "st-1", "만화", "", {}, {}}, queue(), elsewhere, jobs_options, sleeper);
  EXPECT_EQ(ticket_of(n).error,
            fmt::format("generate-and-print 전송 실패: error sending request for url ({}/generate-and-print)", gone.base_url));
}

TEST_F(StyleJobTest, TheGenerateFormAndItsOptionalParts) {
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
  const std::string png = picture(30, 20);
  // The first run leaves the album id empty and gives no prompt variables; the second fills both.
  // The two forms differ in just these parts.
  run(std::nullopt, "", std::nullopt, png);
  run(std::nullopt, "AL-7", "{\"name\":\"민수\"}", png);
  auto sent = style.requests("POST", FakeStyleService::kGenerate);
  ASSERT_EQ(sent.size(), 2u);
  // Names and contents are joined in the order sent, so the comparison covers the order too. The
  // photo's bytes are left out here and compared on their own below.
  auto parts = [](const lumivista::test::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& p : r.parts) out.push_back(p.name + "=" + (p.name == "photo" ? "" : p.content));
    return out;
  };
  // Optional parts without a value are left out and not sent empty. "style" is sketch although the
  // ticket's style is st-1, which goes in album_style_id.
  EXPECT_EQ(parts(sent[0]), (std::vector<std::string>{"photo=", "style=sketch", "location=STORE-1",
                                                      "album_style_id=st-1", "auto_print=false", "copies=1"}));
  EXPECT_EQ(parts(sent[1]),
            (std::vector<std::string>{"photo=", "style=sketch", "location=STORE-1", "album_style_id=st-1",
                                      "auto_print=false", "copies=1", "album_id=AL-7", "prompt_vars={\"name\":\"민수\"}"}));
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("X-API-Key"), "K-1");
    // Unprepared, a PNG goes as it came, under the JPEG name and type.
    EXPECT_EQ(r.parts[0].content, png);
    EXPECT_EQ(r.parts[0].filename, "photo.jpg");
    EXPECT_EQ(r.parts[0].content_type, "image/jpeg");
    // The photo is part 0. The others are plain fields, so they must have neither a file name nor
    // a content type.
    for (size_t i = 1; i < r.parts.size(); ++i) EXPECT_TRUE(r.parts[i].filename.empty() && r.parts[i].content_type.empty());
  }
}

TEST_F(StyleJobTest, PreparedPhotosAreTheCentreSquareAt1024) {
  // Red borders around a blue centre square: the cut keeps only blue.
  auto framed = [](uint32_t w, uint32_t h) {
    image::Image img = image::Image::filled(w, h, 3);
    // The same centre square that the preparation should cut: for 300x200 the side is 200, left 50
    // and top 0; for 100x150 the side is 100, left 0 and top 25.
    uint32_t side = std::min(w, h), left = (w - side) / 2, top = (h - side) / 2;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        bool inside = x >= left && x < left + side && y >= top && y < top + side;
        uint8_t* p = img.at(x, y);
        p[0] = inside ? 0 : 255;
        p[2] = inside ? 255 : 0;
      }
    }
    return image::encode_png(img).value();
  };
  // One wide and one tall picture, so the cut is tested along both axes; both are smaller than
  // 1024 and have to be enlarged.
  for (auto [w, h] : {std::pair{300u, 200u}, std::pair{100u, 150u}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    auto jpeg = prepare_capture_photo_task(framed(w, h));
    ASSERT_TRUE(jpeg);
    // A JPEG starts with the bytes FF D8, whatever format came in.
    ASSERT_TRUE(jpeg->starts_with("\xff\xd8"));
    auto back = image::decode(*jpeg).value();
    ASSERT_EQ(back.width, 1024u);
    ASSERT_EQ(back.height, 1024u);
    // The corners are where a misplaced cut would show. For 300x200 the scale is 1024 / 200, so
    // being one pixel off would bring in about five red columns at an edge.
    for (auto [x, y] : {std::pair{0u, 0u}, {1023u, 0u}, {0u, 1023u}, {1023u, 1023u}, {512u, 512u}}) {
      const uint8_t* p = back.at(x, y);
      // JPEG does not keep colours exactly, so the check asks for little red and much blue and not
      // for 0 and 255.
      EXPECT_LT(p[0], 40) << x << "," << y;
      EXPECT_GT(p[2], 215) << x << "," << y;
    }
  }
  EXPECT_FALSE(prepare_capture_photo_task("not a picture"));

  // The job sends the prepared photo, or the upload when it cannot be read.
  settings([](DisplaySettings& s) { s.kiosk_resize_photo = true; });
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
  log::Capture logs;
  uint32_t first = run(std::nullopt, "", std::nullopt, framed(300, 200));
  uint32_t second = run(std::nullopt, "", std::nullopt, "not a picture");
  auto sent = style.requests("POST", FakeStyleService::kGenerate);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(image::decode(sent[0].parts[0].content).value().width, 1024u);
  // A photo that cannot be prepared does not stop the job. The upload goes out byte for byte, and
  // a warning records it.
  EXPECT_EQ(sent[1].parts[0].content, "not a picture");
  EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} 리사이즈 완료 (1024×1024)", first)));
  auto warned = logs.messages(log::Level::Warn);
  // The warning ends with the decoder's own error, so just the part before it is compared.
  std::string prefix = fmt::format("[kiosk] 티켓 {} 리사이즈 실패, 원본 사용: ", second);
  EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const auto& m) { return m.starts_with(prefix); }));
}

TEST_F(StyleJobTest, PaperTypesGiveOneTaggedJobEach) {
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
  // A slash in the paper type becomes a dash in the job id, while the record keeps photo/4x6 as
  // given. No value and a blank one both fall back to large, but "," is not blank and splits into
  // nothing, so no job is queued.
  struct Case {
    std::optional<std::string> types;
    std::vector<std::pair<std::string, std::string>> jobs;  // tag after "auto-<n>-", paper type
  } cases[] = {
      {"large, narrow", {{"large", "large"}, {"narrow", "narrow"}}},
      {"photo/4x6", {{"photo-4x6", "photo/4x6"}}},
      {std::nullopt, {{"large", "large"}}},
      {"   ", {{"large", "large"}}},
      {",", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types.value_or("(none)"));
    reset_peers();
    log::Capture logs;
    uint32_t n = run(c.types);
    auto jobs = queued_jobs();
    // The sizes must agree before the loop indexes both lists, hence ASSERT and not EXPECT.
    ASSERT_EQ(jobs.size(), c.jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      // Sorted by id; the cases list their jobs in that order too.
      EXPECT_TRUE(jobs[i].job_id.starts_with(fmt::format("kiosk-auto-{}-{}-", n, c.jobs[i].first))) << jobs[i].job_id;
      EXPECT_EQ(jobs[i].paper_type, c.jobs[i].second);
      // The queue holds the downloaded bytes as they came, not encoded anew.
      EXPECT_EQ(jobs[i].image, FakeStyleService::png_bytes());
      EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} {} 인쇄 큐 등록: {}", n, c.jobs[i].second, jobs[i].job_id)));
    }
    if (c.jobs.empty()) {
      EXPECT_TRUE(logs.contains(fmt::format("[kiosk] 티켓 {} print_type 비어있음", n)));
    }
    // Even with nothing to print the ticket ends as done and the session is reported.
    EXPECT_EQ(ticket_of(n).status, TicketStatus::Done);
    EXPECT_EQ(session_reports().size(), 1u);
  }
}

TEST_F(StyleJobTest, AResultThatIsNoPictureIsNeverPrinted) {
  // Well below the 3 s for which the stalled picture holds back, so that case ends by the time
  // limit.
  jobs_options.download_timeout = 300ms;
  // The query holds a marker that may stay in the ticket and the session report but must not show
  // up in the log.
  std::string gone = test::unreachable_base("/r.png?sig=SECRET");
  style.result("404.png", FakeStyleService::html_not_found());
  style.result("page.png", Reply::typed(200, "<html>hello</html>", "text/html"));
  style.result("stall.png", FakeStyleService::stalled_picture(3s));
  // One case for each way a download goes wrong: an error status, a 200 whose content is no
  // picture, a body that stalls, and a server that does not answer. For the last, the expected log
  // text stops at the "?", since the query is cut off there.
  struct Case {
    std::string address;
    std::string log;  // the warning, or its beginning
  } cases[] = {
      {style.result_url("404.png?sig=SECRET"), "이미지 다운로드 실패: HTTP 404 Not Found"},
      {style.result_url("page.png"), "이미지 다운로드 실패: 이미지로 읽을 수 없음: "},
      {style.result_url("stall.png"), "이미지 다운로드 실패: error decoding response body"},
      {gone, fmt::format("이미지 요청 실패: error sending request for url ({})", gone.substr(0, gone.find('?')))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    reset_peers();
    style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(c.address));
    log::Capture logs;
    uint32_t n = run();
    EXPECT_TRUE(queued_jobs().empty());
    Ticket t = ticket_of(n);
    // The ticket counts the picture as made, so a failed download costs the print but does not
    // fail the ticket.
    EXPECT_EQ(t.status, TicketStatus::Done);
    EXPECT_EQ(t.image_url, c.address);
    // The session is reported all the same, with the full address.
    EXPECT_EQ(session_reports(), std::vector<std::string>{session_report(c.address)});
    auto warned = logs.messages(log::Level::Warn);
    std::string prefix = fmt::format("[kiosk] 티켓 {} {}", n, c.log);
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const auto& m) { return m.starts_with(prefix); }))
        << prefix;
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
}

TEST_F(StyleJobTest, AFailedSessionReportLeavesTheTicketDone) {
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("a.png")));
  // peers() gives access to the shared object, so the change reaches the job that run() starts.
  // The style service stays reachable, and just the session report fails.
  peers().central.base_url = test::unreachable_base();
  log::Capture logs;
  uint32_t n = run();
  EXPECT_EQ(ticket_of(n).status, TicketStatus::Done);
  // The print is queued all the same, so it does not depend on the report.
  EXPECT_EQ(queued_jobs().size(), 1u);
  auto warned = logs.messages(log::Level::Warn);
  EXPECT_TRUE(std::any_of(warned.begin(), warned.end(),
                          [](const auto& m) { return m.starts_with("[kiosk] 세션 결과 보고 실패: error sending request"); }));
}

TEST_F(StyleJobTest, AtMostFourJobsRunAtOnceAndTheRestWaitTheirTurn) {
  // A handler can still run once the test's body is over (a request tried
  // again after its time-out), so what it uses is its own.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  style.on("POST", std::string(FakeStyleService::kGenerate),
           [gate, pic = style.result_url("a.png")](const lumivista::test::RecordedRequest&) {
             // Every handler waits at the gate, and wait_for lets go of the mutex meanwhile so
             // that several can stand there together. The 10 s limit keeps a failing test from
             // hanging.
             std::unique_lock l(gate->m);
             gate->cv.wait_for(l, 10s, [&] { return gate->release; });
             return FakeStyleService::generated(pic);
           });
  std::vector<uint32_t> tickets;
  for (int i = 0; i < 6; ++i) {
    uint32_t n = queue().enqueue("st-1", "만화", "sess-1");
    tickets.push_back(n);
    // The runner takes the jobs over on threads of its own, so the loop goes on while the first
    // ones stand at the gate.
    state.style_jobs->start({n, "sess-1", "p", "st-1", "만화", "", {}, {}});
  }
  auto generating = [&] { return style.count("POST", FakeStyleService::kGenerate); };
  // Waits up to 2 s, 200 times 10 ms, for four requests to arrive. The further 100 ms after it
  // give a fifth the chance to show itself if the limit did not hold.
  for (int i = 0; i < 200 && generating() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(generating(), 4u);
  // A job beyond the limit has not touched its ticket yet, so the ticket still reads as waiting.
  EXPECT_EQ(ticket_of(tickets[4]).status, TicketStatus::Waiting);
  EXPECT_EQ(ticket_of(tickets[5]).status, TicketStatus::Waiting);
  // Both kinds count as unfinished: four running and two waiting their turn.
  EXPECT_EQ(state.style_jobs->unfinished(), 6u);
  {
    // Setting the flag under the mutex matters: otherwise a handler between its check and its wait
    // could miss the notification.
    std::lock_guard l(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  // Waiting for the runner comes before the checks, as the tickets and the queue are filled by its
  // threads.
  ASSERT_TRUE(state.style_jobs->wait_idle(10s));
  for (uint32_t n : tickets) EXPECT_EQ(ticket_of(n).status, TicketStatus::Done);
  EXPECT_EQ(queued_jobs().size(), 6u);
}

// The fixture's sleeper, which moves the clock, and once, at the first
// sleep, whatever the test gives back then.
class SleeperThatGivesBack : public Sleeper {
 public:
  SleeperThatGivesBack(FakeSleeper& inner, std::function<void()> at_first)
      : inner_(inner), at_first_(std::move(at_first)) {}
  void sleep_for(std::chrono::milliseconds d) override {
    // The inner sleeper goes first, so the pause is recorded and the clock moved before anything
    // is given back.
    inner_.sleep_for(d);
    // exchange empties the member before the call, so the function runs at the first sleep and
    // later sleeps find nothing to run.
    if (auto give_back = std::exchange(at_first_, {})) give_back();
  }

 private:
  // Held by reference, so the fixture's sleeper must outlive this one and its record of sleeps
  // takes in these as well.
  FakeSleeper& inner_;
  std::function<void()> at_first_;
};

// A read of the settings, the key or config.toml that fails for the moment
// (no descriptor, no memory) is made again a few times, a second apart: one
// that reads again by then lets the job go on with the stored values (the
// stored key, never one registered anew); one that lasts fails the ticket
// naming the read, sends nothing, and says once that no report went.
TEST_F(StyleJobTest, AReadThatFailsForTheMomentIsTriedAgainThenFailsTheTicketNamingIt) {
  const std::string pic = style.result_url("a.png");
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(pic));
  // Files too large for the memory left below, and still a key and a
  // configuration once read.
  constexpr size_t kLarge = 1u << 20;
  // The padding is white space that reading trims away, so the key in use is still K-STORED
  // although the file is over 1 MiB long.
  const std::string stored_key = "K-STORED" + std::string(kLarge, ' ');
  Config with_code;
  with_code.push_print = PushPrintConfig{};
  with_code.push_print->location = "STORE-1";
  // Blank lines at the end mean nothing in TOML, so the file grows without a change to its
  // settings.
  const std::string large_config = config_to_toml(with_code) + std::string(kLarge, '\n');
  enum class Short { Descriptors, Memory };
  struct Case {
    const char* name;
    Short what;
    bool lasts;
    std::string key_file;
    bool large_config;
    std::optional<std::string> error;  // none: done
  } cases[] = {
      {"the settings, lasting", Short::Descriptors, true, "K-STORED", false,
       "display_settings.json 읽기 실패: Too many open files (os error 24)"},
      {"the settings, to the first retry", Short::Descriptors, false, "K-STORED", false, std::nullopt},
      {"the key, to the first retry", Short::Memory, false, stored_key, false, std::nullopt},
      {"config.toml, to the first retry", Short::Memory, false, "K-STORED", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where large allocations cannot be made to fail, the memory cases would test nothing and are
    // skipped; the descriptor cases still run.
    if (c.what == Short::Memory && !test::LargeAllocationsFail::works()) continue;  // the sanitizer's allocator
    reset_peers();
    lumivista::test::write_file(style_key_path(), c.key_file);
    if (c.large_config) {
      lumivista::test::write_file(jobs_options.config_path, large_config);
    } else {
      store_code("STORE-1");
    }
    // Read before the shortage begins, for comparison afterwards: a failed read must not lead to
    // the file being rewritten.
    const std::string key_before = lumivista::test::read_file(style_key_path());
    const uint32_t n = queue().enqueue("st-1", "만화", "sess-1");
    // The sleeper's record runs on over all cases, so the pauses of this one are the difference.
    const size_t slept_before = sleeper.sleeps().size();
    log::Capture logs;
    {
      // Both shortages live in this inner block. Its end lifts even the lasting one, which the
      // checks below need in order to read files again.
      std::optional<lumivista::test::AllDescriptorsTaken> descriptors;
      std::optional<test::LargeAllocationsFail> memory;
      if (c.what == Short::Descriptors) {
        descriptors.emplace();
        // Makes sure the shortage is real: the attempt to open one more must have ended with
        // EMFILE.
        ASSERT_EQ(descriptors->error(), EMFILE);
      } else {
        memory.emplace(kLarge);
      }
      // The first sleep comes after the first failed read, so giving back at that point lets the
      // second attempt succeed. A lasting case gives nothing back.
      SleeperThatGivesBack patient(sleeper, [&] {
        if (c.lasts) return;
        if (descriptors) descriptors->release();
        if (memory) memory->lift();
      });
      run_style_print_job({n, "sess-1", "photo-bytes", "st-1", "만화", "", {}, {}}, queue(), peers(), jobs_options,
                          patient);
    }
    const auto slept = sleeper.sleeps().size() - slept_before;
    Ticket t = ticket_of(n);
    // A key file that cannot be read for the moment must not be taken for one that is absent, or a
    // new key would replace the stored one.
    EXPECT_EQ(style.count("POST", FakeStyleService::kRegister), 0u) << "no key registered anew";
    EXPECT_EQ(lumivista::test::read_file(style_key_path()), key_before);
    if (c.error) {
      EXPECT_EQ(t.status, TicketStatus::Failed);
      EXPECT_EQ(t.error, c.error);
      // There are pauses between the attempts but none after the last, hence one fewer than the
      // attempts.
      EXPECT_EQ(slept, jobs_options.read_attempts - 1);
      EXPECT_EQ(style.count("POST", FakeStyleService::kGenerate), 0u);
      // The report needs the device and the location from the settings, and those are what could
      // not be read.
      EXPECT_TRUE(error_reports().empty());
      const std::string unsent = fmt::format("[kiosk] 티켓 {} 오류 보고 보내지 않음: 설정을 읽지 못해 기기와 매장을 모름", n);
      auto warned = logs.messages(log::Level::Warn);
      EXPECT_EQ(std::count(warned.begin(), warned.end(), unsent), 1) << fmt::format("{}", fmt::join(warned, "\n"));
      continue;
    }
    EXPECT_EQ(t.status, TicketStatus::Done);
    // One failed read gives one pause. The generate answer brings the picture at once, so polling
    // adds none.
    EXPECT_EQ(slept, 1u);
    auto sent = style.requests("POST", FakeStyleService::kGenerate);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-API-Key"), "K-STORED");
    auto location = std::find_if(sent[0].parts.begin(), sent[0].parts.end(), [](const auto& p) { return p.name == "location"; });
    ASSERT_NE(location, sent[0].parts.end());
    EXPECT_EQ(location->content, "STORE-1");
    EXPECT_EQ(session_reports(), std::vector<std::string>{session_report(pic)});
  }
}

// The style job's result may be moved anywhere the client follows: its
// download takes the redirect on its own client.
TEST_F(StyleJobTest, AResultMovedElsewhereIsFollowed) {
  // A second server with an address of its own, so the redirect really leaves the style service.
  lumivista::test::FakeHttpServer cdn;
  cdn.on("GET", "/r/a.png", FakeStyleService::png_picture());
  style.result("moved.png", Reply::redirect(302, cdn.url("/r/a.png")));
  style.on("POST", std::string(FakeStyleService::kGenerate), FakeStyleService::generated(style.result_url("moved.png")));
  uint32_t n = run();
  EXPECT_EQ(ticket_of(n).status, TicketStatus::Done);
  auto jobs = queued_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The queued picture must be what the second server gave, not the body of the redirect.
  EXPECT_EQ(jobs[0].image, FakeStyleService::png_bytes());
  EXPECT_EQ(cdn.request_count(), 1u);
}

// Which redirects the result download follows, as its client decides: the
// client's own rule first (never from https to plain http, which the style
// job's download once followed), then the caller's allowed addresses, given
// the target as an address and as the text it is fetched by.
TEST(ResultRedirects, NeverFromHttpsToHttpAndOnlyWhereTheCallerAllows) {
  // Stands in for a caller's rule: one whole origin is allowed by its address, and one single
  // picture elsewhere by its exact text.
  auto ours = [](const url::Url& u, std::string_view text) {
    return u.origin() == "https://style.test" || text == "https://cdn.test/ticket.png";
  };
  struct Case {
    const char* from;
    const char* to;
    bool with_rule;  // the reprint's rule, or none as the style job has it
    bool followed;
  } cases[] = {
      {"https://style.test/a.png", "https://style.test/b.png", true, true},
      {"https://style.test/a.png", "http://style.test/b.png", true, false},
      {"https://style.test/a.png", "http://style.test/b.png", false, false},
      {"https://style.test/a.png", "http://cdn.test/b.png", false, false},
      {"http://style.test/a.png", "https://cdn.test/b.png", false, true},
      {"https://style.test/a.png", "https://elsewhere.test/p.png", true, false},
      {"https://style.test/a.png", "https://elsewhere.test/p.png", false, true},
      {"https://style.test/a.png", "https://cdn.test/ticket.png#top", true, true},
      {"https://style.test/a.png", "file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    auto from = url::parse(c.from);
    auto to = url::parse(c.to);
    ASSERT_TRUE(from && to) << c.to;
    // An empty function stands for the style job, which has no rule of its own.
    auto rule = result_redirect_rule(c.with_rule ? ours : std::function<bool(const url::Url&, std::string_view)>{});
    // Both answers must be yes, as in the download: the client's general rule and then the
    // caller's.
    EXPECT_EQ(http::redirect_permitted(*from, *to) && rule(*from, *to), c.followed)
        << c.from << " -> " << c.to << (c.with_rule ? " (reprint)" : " (style job)");
  }
}

TEST(LoggableUrl, KeepsSchemeHostAndPathOnly) {
  // User name, password, query and fragment are dropped, since they can hold secrets; the port
  // stays, as it is part of where the request went.
  EXPECT_EQ(loggable_url("https://user:pw@cdn.example.com:8443/a/b.png?sig=abc#x"), "https://cdn.example.com:8443/a/b.png");
  EXPECT_EQ(loggable_url("http://h/p"), "http://h/p");
  // For a file address a fixed text is given and nothing of the address is shown.
  EXPECT_EQ(loggable_url("file:///etc/passwd"), "(주소 해석 불가)");
  // Names are trimmed and empty ones dropped, so the double comma and the one at the end add
  // nothing. The slash stays; it is replaced only in the job's tag.
  EXPECT_EQ(split_paper_types(" a ,, b/c ,"), (std::vector<std::string>{"a", "b/c"}));
}

}  // namespace
}  // namespace lumivista::web_admin
