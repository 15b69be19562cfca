// The print flow: the 576-dot print image, the queue files the printer
// service reads, and the progress and outcome read back from the queue folders.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "gui/kiosk_print.hpp"
#include "image_proc/image.hpp"
#include "print_queue/queue.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::write_file;

// Follows a print from the photo to its outcome. compose_print_image builds the picture,
// queue_kiosk_print files it with a JSON record under pending, and print_job_progress works out
// from the files in pending, done and aborted how far the job is. PrintFlow wraps that last step
// for the screen: watch starts the wait, update returns true on the frame that ends it, and
// done_elapsed then times the result screen. The tests use real files in a temporary folder, and
// time is always passed in or taken from a fake clock.
image::Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  image::Image img = image::Image::filled(w, h, 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  }
  return img;
}

// Reads four bytes, so the image must have four channels.
std::array<uint8_t, 4> pixel(const image::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<uint8_t, 4> kWhite{255, 255, 255, 255};
constexpr std::array<uint8_t, 4> kBlack{0, 0, 0, 255};

TEST(PrintImage, ThePhotoIsScaledTo576WideWithTheQrImageBelowAGap) {
  struct Case {
    uint32_t w, h;
    std::optional<std::pair<uint32_t, uint32_t>> qr;
    // Expected height of the photo part, h * 576 / w: 864 * 576 / 1152 = 432, and 50 * 576 / 100 =
    // 288 for the enlarged one.
    uint32_t photo_h;
  };
  for (const auto& c : {Case{1152, 864, std::nullopt, 432}, Case{1152, 864, std::pair{200u, 200u}, 432},
                        Case{100, 50, std::nullopt, 288},  // enlarged
                        Case{300, 100, std::pair{30u, 90u}, 192}}) {  // stretched QR
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    image::Image photo = solid(c.w, c.h, 255, 0, 0);
    std::optional<image::Image> qr;
    if (c.qr) qr = solid(c.qr->first, c.qr->second, 0, 0, 0);
    auto out = compose_print_image(photo, qr ? &*qr : nullptr);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->width, 576u);
    EXPECT_EQ(out->channels, 4);
    // The QR image is always made 576 x 576 whatever its shape, so the first photo with one gives
    // 432 + 16 + 576 = 1024 rows.
    EXPECT_EQ(out->height, c.qr ? c.photo_h + 16 + 576 : c.photo_h);
    EXPECT_EQ(pixel(*out, 300, c.photo_h - 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    if (c.qr) {
      // The gap covers rows photo_h to photo_h + 15. Black at column 0 of the next row and at
      // column 575 of the last row shows that the QR image fills the full width and height.
      EXPECT_EQ(pixel(*out, 300, c.photo_h), kWhite);
      EXPECT_EQ(pixel(*out, 0, c.photo_h + 15), kWhite);
      EXPECT_EQ(pixel(*out, 0, c.photo_h + 16), kBlack);
      EXPECT_EQ(pixel(*out, 575, out->height - 1), kBlack);
    }
  }
}

TEST(PrintImage, TransparencyLandsOnWhiteAndAnOversizedResultIsRefused) {
  // The pixels are black with alpha 0: merely dropping the alpha would give black, blending onto
  // white gives white.
  auto out = compose_print_image(solid(10, 10, 0, 0, 0, 0), nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(pixel(*out, 10, 10), kWhite);
  // 1 x 200000 would become 576 x 115 200 000.
  EXPECT_FALSE(compose_print_image(image::Image::filled(1, 200'000, 3, 0), nullptr).has_value());
}

class PrintQueueTest : public ::testing::Test {
 protected:
  // The job id is made from the wall clock in milliseconds, so fixing it makes the id predictable;
  // kId below holds the same number.
  PrintQueueTest() { clock.set_wall(std::chrono::system_clock::time_point(1'700'000'123'456ms)); }

  fs::path data() const { return tmp.path(); }
  fs::path pending() const { return data() / "pending"; }
  static constexpr const char* kId = "kiosk-1700000123456";

  // Writes the same photo.png on each call. The default size is twice the print width, so it
  // prints as 576 x 432.
  fs::path photo_file(uint32_t w = 1152, uint32_t h = 864) {
    fs::path p = tmp.path() / "photo.png";
    write_file(p, image::encode_png(solid(w, h, 10, 20, 30)).value());
    return p;
  }
  // The failure cases also call this when pending is missing or is a plain file.
  std::vector<std::string> pending_names() const { return lumivista::test::entry_names(pending()); }

  lumivista::test::TempDir tmp{"lv-print"};
  FakeClock clock;
};

TEST_F(PrintQueueTest, ARequestWritesTheImageAndARecordThePrinterServiceReads) {
  fs::path qr = tmp.path() / "qr.png";
  write_file(qr, image::encode_png(solid(50, 50, 0, 0, 0)).value());
  log::Capture cap;
  auto job = queue_kiosk_print(data(), photo_file(), qr, clock);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job_id, kId);
  EXPECT_EQ(pending_names(), (std::vector<std::string>{std::string(kId) + ".json", std::string(kId) + ".png"}));

  auto img = image::decode(read_file(job->image)).value();
  EXPECT_EQ(img.width, 576u);
  EXPECT_EQ(img.height, 1024u);
  EXPECT_EQ(img.channels, 4);

  std::string image_path = (pending() / (std::string(kId) + ".png")).string();
  // Compares the record byte for byte, including key order, indentation and the missing final
  // newline. The doubled braces are fmt escapes for single ones. The path is inserted unescaped,
  // which holds as long as the temporary path has no character that JSON must escape.
  EXPECT_EQ(read_file(job->record), fmt::format("{{\n  \"job_id\": \"{}\",\n  \"image_path\": \"{}\",\n  \"density\": 14,\n"
                                                "  \"copies\": 1,\n  \"server_url\": \"\",\n  \"device_id\": \"\"\n}}",
                                                kId, image_path));
  // Reads the record back with the queue's own reader, so a change of format that only one side
  // knows about fails here.
  auto parsed = read_queue_job(job->record);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->job_id, kId);
  EXPECT_EQ(parsed->image_path, image_path);
  EXPECT_EQ(parsed->density, 14);
  EXPECT_EQ(parsed->copies, 1u);
  EXPECT_FALSE(parsed->paper_type.has_value());

  EXPECT_TRUE(cap.contains("사진+QR 합성 완료: 576x1024"));
  EXPECT_TRUE(cap.contains(fmt::format("인쇄 작업 큐 등록: {} ({})", kId, (tmp.path() / "photo.png").string())));
}

TEST_F(PrintQueueTest, AnIdAlreadyInTheQueueIsQueuedUnderTheNextSuffix) {
  // Two taps in one millisecond, and something else under the first id's record name.
  auto first = queue_kiosk_print(data(), photo_file(), std::nullopt, clock);
  // A folder under the record name counts as taken too, so the second request, made at the same
  // clock time, skips -2 and becomes -3.
  fs::create_directories(pending() / (std::string(kId) + "-2.json"));
  auto second = queue_kiosk_print(data(), photo_file(), std::nullopt, clock);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->job_id, kId);
  EXPECT_EQ(second->job_id, std::string(kId) + "-3");
  // Image and record must carry the same suffix, because the record points to its image by path.
  EXPECT_EQ(second->image, pending() / (std::string(kId) + "-3.png"));
  EXPECT_EQ(read_queue_job(second->record)->image_path, second->image.string());
  EXPECT_TRUE(fs::is_directory(pending() / (std::string(kId) + "-2.json")));
}

TEST_F(PrintQueueTest, AnUndecodablePhotoIsQueuedAsACopyOfItsBytes) {
  fs::path photo = tmp.path() / "broken.jpg";
  write_file(photo, "not an image at all");
  log::Capture cap;
  // A failed composition does not fail the request: the photo's bytes are queued unchanged, with a
  // single error in the log.
  auto job = queue_kiosk_print(data(), photo, std::nullopt, clock);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(read_file(job->image), "not an image at all");
  EXPECT_TRUE(fs::exists(job->record));
  ASSERT_EQ(cap.messages(log::Level::Error).size(), 1u);
  EXPECT_TRUE(cap.messages(log::Level::Error)[0].starts_with("이미지 합성 실패: "));
  EXPECT_TRUE(cap.messages(log::Level::Error)[0].ends_with(" — 원본만 복사"));
}

TEST_F(PrintQueueTest, RequestsThatQueueNothingLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>()> prepare;
    const char* log_start;
    // In bytes; 0 sets no limit.
    size_t file_size_limit = 0;  // a full disk: a write past it fails
  };
  for (const auto& c : std::vector<Case>{
           {"no selected photo", [] { return std::nullopt; }, "인쇄 요청: 선택된 이미지 없음"},
           {"photo file missing", [this] { return tmp.path() / "gone.png"; }, "이미지 복사 실패: "},
           {"image cannot be saved",
            [this] {
              write_file(pending(), "a file where the folder should be");
              return photo_file();
            },
            "합성 이미지 저장 실패: "},
           {"record cannot be written",
            [this] {
              // The 4-byte copy fits under the 64-byte limit but the longer record does not, so
              // the request fails after its image is already in pending and has to remove it
              // again.
              write_file(tmp.path() / "small.jpg", "tiny");  // copied as it is, smaller than the record
              return tmp.path() / "small.jpg";
            },
            "큐 JSON 쓰기 실패: ", 64},
       }) {
    SCOPED_TRACE(c.name);
    // The order matters: clear the last case's files, let prepare add its own, and only then list
    // what must still be there afterwards.
    fs::remove_all(pending());
    auto photo = c.prepare();
    auto before = pending_names();
    log::Capture cap;
    std::optional<lumivista::test::FileSizeLimit> full_disk;
    // Set after prepare so that the limit hits only the request, and lifted before the checks.
    if (c.file_size_limit) full_disk.emplace(c.file_size_limit);
    EXPECT_FALSE(queue_kiosk_print(data(), photo, std::nullopt, clock).has_value());
    full_disk.reset();
    bool logged = false;
    // One matching message is enough, since a request can log more than one: small.jpg first fails
    // to decode and then fails at the record.
    for (const auto& m : cap.messages()) logged |= m.starts_with(c.log_start);
    EXPECT_TRUE(logged);
    // Only what the case put there; no image without a record, no temporary file.
    EXPECT_EQ(pending_names(), before);
  }
}

TEST(KioskJobRecord, APathThatIsNotTextCannotBeSerialised) {
  // The byte 0xff never occurs in valid UTF-8, so the path cannot become a JSON string and no
  // record is made. The escape ends at the dot, which is not a hex digit.
  EXPECT_FALSE(kiosk_job_json("kiosk-1", "/data/pending/\xff.png").has_value());
  // A clock before 1970 gives 0 rather than a negative number in the id.
  EXPECT_EQ(kiosk_job_id(std::chrono::system_clock::time_point(-5ms)), "kiosk-0");
}

// ---- Progress ----------------------------------------------------------------

class PrintProgressTest : public ::testing::Test {
 protected:
  // The content is a dummy: progress depends on which files exist, not on what they hold.
  void put(const char* folder, const char* ext) {
    fs::create_directories(tmp.path() / folder);
    write_file(tmp.path() / folder / (std::string(kId) + ext), "x");
  }
  void take(const char* folder, const char* ext) { fs::remove(tmp.path() / folder / (std::string(kId) + ext)); }
  static constexpr const char* kId = "kiosk-5";
  lumivista::test::TempDir tmp{"lv-progress"};
};

TEST_F(PrintProgressTest, TheQueueFoldersTellHowFarTheJobIs) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;
    float secs;
    float progress;
    const char* text;
    PrintOutcome outcome;
  };
  const std::vector<std::pair<const char*, const char*>> waiting = {{"pending", ".json"}, {"pending", ".png"}};
  // A worker's claim takes the .json out of pending and leaves the image, so an image without its
  // record means the job is being printed.
  const std::vector<std::pair<const char*, const char*>> claimed = {{"pending", ".png"}};
  // The waiting rows fit secs / 15 with a cap of 0.5: 3 / 15 = 0.2, 7.5 / 15 = 0.5, and still 0.5
  // at 60 s. A claimed job stays below 1, at 0.95 after 20 s. The time-out applies to both states,
  // but only past 60 s, not at it.
  for (const auto& c : std::vector<Case>{
           {waiting, 3.0f, 0.2f, "인쇄 대기 중...", PrintOutcome::Waiting},
           {waiting, 7.5f, 0.5f, "인쇄 대기 중...", PrintOutcome::Waiting},
           {waiting, 60.0f, 0.5f, "인쇄 대기 중...", PrintOutcome::Waiting},  // not yet over
           {waiting, 60.01f, 1.0f, "인쇄 대기 중 — 잠시 후 출력됩니다", PrintOutcome::TimedOut},
           {claimed, 60.01f, 1.0f, "인쇄 대기 중 — 잠시 후 출력됩니다", PrintOutcome::TimedOut},
           {claimed, 6.0f, 0.8f, "프린터 전송 중...", PrintOutcome::Waiting},
           {claimed, 20.0f, 0.95f, "프린터 전송 중...", PrintOutcome::Waiting},
           {{{"done", ".json"}, {"done", ".png"}}, 2.0f, 1.0f, "인쇄 완료!", PrintOutcome::Done},
           // Filed under aborted, its image left in pending: a failure, at once.
           {{{"aborted", ".json"}, {"pending", ".png"}}, 2.0f, 1.0f, "인쇄 실패", PrintOutcome::Failed},
           // Gone from pending without reaching done (the clean-up, say).
           {{}, 2.0f, 1.0f, "인쇄 실패 (작업 사라짐)", PrintOutcome::Failed},
       }) {
    SCOPED_TRACE(testing::Message() << c.text << " at " << c.secs);
    // Each row starts without the three folders, so no file carries over. The row without files
    // leaves them missing, which must read as a vanished job and not as an error.
    fs::remove_all(tmp.path() / "pending");
    fs::remove_all(tmp.path() / "done");
    fs::remove_all(tmp.path() / "aborted");
    for (const auto& [folder, ext] : c.files) put(folder, ext);
    auto p = print_job_progress(tmp.path(), kId, c.secs);
    EXPECT_NEAR(p.progress, c.progress, 1e-5);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.outcome, c.outcome);
  }
}

TEST_F(PrintProgressTest, TheFlowFinishesWhenTheJobIsDoneAndShowsItForFiveSeconds) {
  std::chrono::steady_clock::time_point t{};
  PrintFlow flow;
  flow.begin();
  EXPECT_EQ(flow.status_text(), "준비 중...");
  put("pending", ".json");
  put("pending", ".png");
  // The waiting time counts from the moment given here, not from begin.
  flow.watch(std::string(kId), t);
  t += 3s;
  EXPECT_FALSE(flow.update(tmp.path(), t));
  EXPECT_EQ(flow.percent_text(), "20%");
  EXPECT_EQ(flow.status_text(), "인쇄 대기 중...");

  // The image stays in pending, as it would for a claimed job; the record under done decides that
  // the job has finished.
  take("pending", ".json");
  put("done", ".json");
  t += 1s;
  EXPECT_TRUE(flow.update(tmp.path(), t));
  EXPECT_FALSE(flow.failed());
  EXPECT_EQ(flow.done_text(), "인쇄 완료!");
  // The id is dropped once the job has ended, so no later frame looks for it.
  EXPECT_EQ(flow.print_job_id(), std::nullopt);
  t += 5s;
  // The five seconds run from the update that returned true, and exactly 5 s is not yet over.
  EXPECT_FALSE(flow.done_elapsed(t));
  t += 1ms;
  EXPECT_TRUE(flow.done_elapsed(t));
}

TEST_F(PrintProgressTest, AnAbortedJobAndARequestWithoutJobAreShownAsFailures) {
  std::chrono::steady_clock::time_point t{};
  {
    PrintFlow flow;
    flow.begin();
    put("pending", ".png");
    put("aborted", ".json");
    flow.watch(std::string(kId), t);
    log::Capture cap;
    EXPECT_TRUE(flow.update(tmp.path(), t + 1s));
    EXPECT_TRUE(flow.failed());
    EXPECT_EQ(flow.done_text(), "인쇄 실패");
    EXPECT_TRUE(cap.contains("인쇄 실패: kiosk-5"));
  }
  {
    PrintFlow flow;
    flow.begin();
    // Without a job id there is nothing to look for, so the first update ends the flow as a
    // failure, even with no time passed.
    flow.watch(std::nullopt, t);
    EXPECT_TRUE(flow.update(tmp.path(), t));
    EXPECT_TRUE(flow.failed());
    EXPECT_EQ(flow.done_text(), "인쇄 요청 실패");
    EXPECT_EQ(flow.percent_text(), "100%");
  }
}

TEST_F(PrintProgressTest, ATimeOutEndsTheWaitWithItsOwnText) {
  std::chrono::steady_clock::time_point t{};
  PrintFlow flow;
  put("pending", ".json");
  put("pending", ".png");
  // begin is not called here; watch alone is enough to start the wait.
  flow.watch(std::string(kId), t);
  EXPECT_FALSE(flow.update(tmp.path(), t + 60s));
  log::Capture cap;
  EXPECT_TRUE(flow.update(tmp.path(), t + 60001ms));
  EXPECT_TRUE(cap.contains("인쇄 타임아웃 (60초): kiosk-5"));
  // Still queued, it may print yet: neither success nor failure.
  EXPECT_EQ(flow.status_text(), "인쇄 대기 중 — 잠시 후 출력됩니다");
  EXPECT_EQ(flow.done_text(), "인쇄 대기 중 — 잠시 후 출력됩니다");
  EXPECT_EQ(flow.outcome(), PrintOutcome::TimedOut);
  EXPECT_FALSE(flow.failed());
  // The result screen is timed from the frame that ended the wait, at 60001 ms, so 65001 ms is
  // exactly 5 s and 65002 ms is the first moment past it.
  EXPECT_FALSE(flow.done_elapsed(t + 65001ms));
  EXPECT_TRUE(flow.done_elapsed(t + 65002ms));
}

}  // namespace
}  // namespace lumivista::gui::test
