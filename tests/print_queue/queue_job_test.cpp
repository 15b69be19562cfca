/*
 * Checks how a print job's record is parsed, read, claimed and filed, down to the exact error
 * texts. The parsing tests go from JSON text to a QueueJob; the reading tests add the file itself,
 * whose faults are told apart from faults in its JSON. The queue tests follow a record by its file
 * name, which carries its state: "a.json" waits, "a.json.inflight_p1" is claimed by p1, and
 * "a.json.printed_p1" is printed but not yet filed. Giving a claim back or moving it to done or
 * aborted strips the suffix again. Jobs and images are real files in temp folders.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "image_proc/image.hpp"
#include "print_queue/queue.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(QueueJob, MinimalJobTakesTheDefaults) {
  auto job = QueueJob::from_json(R"({"job_id":"j","image_path":"p.img"})");
  ASSERT_TRUE(job) << job.error().to_string();
  // Comparing with a default-built job covers the fields the JSON leaves out, while the two checks
  // after it pin the defaults themselves, which the comparison alone would let change unnoticed.
  QueueJob want;
  want.job_id = "j";
  want.image_path = "p.img";
  EXPECT_EQ(*job, want);
  EXPECT_EQ(job->density, 0);
  EXPECT_EQ(job->copies, 1u);
}

TEST(QueueJob, ReadsEveryKeyInAnyOrderAndSkipsUnknownOnes) {
  // The byte-order mark stands in an ordinary literal because a raw string would keep its escapes
  // as text; the compiler joins the two. The spaces around the object check that outer whitespace
  // is skipped too.
  auto job = QueueJob::from_json(
      "\xEF\xBB\xBF"
      R"( {"paper_size":"4x6","borderless":false,"printer_tag":"t","paper_type":"large",
          "extra":[{"a":[1,{"b":null}]}],"device_id":"dev","server_url":"http://h/api",
          "copies":4294967295,"density":255,"image_path":"i.png","job_id":"한글"} )");
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->job_id, "한글");
  EXPECT_EQ(job->image_path, "i.png");
  EXPECT_EQ(job->density, 255);
  // This is 2^32 - 1, the largest u32, as 255 is the largest u8 for density. The refusals below
  // start one higher, at 4294967296 and 256.
  EXPECT_EQ(job->copies, 4294967295u);
  EXPECT_EQ(job->server_url, "http://h/api");
  EXPECT_EQ(job->device_id, "dev");
  EXPECT_EQ(job->paper_type, "large");
  EXPECT_EQ(job->printer_tag, "t");
  // Compared as an optional: an absent value would not equal false, so this proves the key was
  // read.
  EXPECT_EQ(job->borderless, false);
  EXPECT_EQ(job->paper_size, "4x6");

  // For these four keys null means the same as leaving the key out. It is not so for job_id or
  // server_url, where null is refused as a wrong type.
  auto nulls = QueueJob::from_json(
      R"({"job_id":"j","image_path":"p","paper_type":null,"printer_tag":null,"borderless":null,"paper_size":null})");
  ASSERT_TRUE(nulls);
  // Each operand tests whether a value is present, so a borderless holding false would still fail
  // here.
  EXPECT_FALSE(nulls->paper_type || nulls->printer_tag || nulls->borderless || nulls->paper_size);
}

// Columns count from 1 and point at the last character read when the fault was found. In the first
// case the value 256 fills columns 42 to 44, so the error says 44; a duplicate key is reported at
// its closing quote, and a missing field at the closing brace. Empty input has read nothing, hence
// column 0.
TEST(QueueJob, RefusalsNameTheFaultAndItsPlace) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"job_id":"j","image_path":"p","density":256})", "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {R"({"job_id":"j","image_path":"p","density":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 43"},
      {R"({"job_id":"j","image_path":"p","copies":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"job_id":"j","image_path":"p","copies":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
      {R"({"job_id":"j","image_path":"p","copies":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 43"},
      {R"({"job_id":"j","image_path":"p","copies":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"job_id":"j","image_path":"p","job_id":"k"})", "duplicate field `job_id` at line 1 column 39"},
      {R"({"job_id":"j","image_path":"p","paper_type":null,"paper_type":"a4"})",
       "duplicate field `paper_type` at line 1 column 61"},
      {R"({"image_path":"p"})", "missing field `job_id` at line 1 column 18"},
      {R"({"job_id":"j"})", "missing field `image_path` at line 1 column 14"},
      {R"({"job_id":null,"image_path":"p"})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"job_id":"j","image_path":"p","server_url":null})",
       "invalid type: null, expected a string at line 1 column 48"},
      {R"({"job_id":"j","image_path":"p","borderless":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 49"},
      {R"({"job_id":"j","image_path":"p"} {})", "trailing characters at line 1 column 33"},
      {R"(["j","p"])", "invalid type: sequence, expected struct QueueJob at line 1 column 1"},
      {R"({"job_id":"j","image_pa)", "EOF while parsing a string at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The whole text is compared, so a change in wording or in column counting fails here even if
  // the job is still refused.
  for (const auto& c : cases) {
    auto r = QueueJob::from_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

// Bytes that are not UTF-8 count as a read error, before any JSON is looked at; well-encoded text
// that is not a job is a parse error. One leading byte-order mark is dropped, so a second one
// reaches the parser and fails there.
TEST(QueueJob, ReadTellsReadErrorsFromParseErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    // A std::string rather than a C string, since the UTF-16 case holds zero bytes. Its length of
    // 20 is given by hand, two bytes for the mark and two for each of nine characters, because the
    // literal would otherwise end at its first zero.
    std::string bytes;
    // Empty when the file must be read as a job.
    std::optional<QueueJobError::Kind> failure;
  } cases[] = {
      {"bom.json", "\xEF\xBB\xBF{\"job_id\":\"j\",\"image_path\":\"p\"}", std::nullopt},
      // UTF-16 with its byte-order mark: not UTF-8, so the file cannot be read.
      {"utf16.json", std::string("\xFF\xFE{\0\"\0j\0\"\0:\0\"\0x\0\"\0}\0", 20), QueueJobError::Kind::Read},
      {"latin1.json", "{\"job_id\":\"caf\xE9\",\"image_path\":\"p\"}", QueueJobError::Kind::Read},
      {"half.json", "{\"job_id\":\"j\",", QueueJobError::Kind::Parse},
      {"two-boms.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"job_id\":\"j\",\"image_path\":\"p\"}", QueueJobError::Kind::Parse},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    auto r = read_queue_job(dir / c.name);
    if (!c.failure) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, *c.failure) << c.name << ": " << r.error().error.to_string();
  }
  auto missing = read_queue_job(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, QueueJobError::Kind::Read);
}

// A job file that is a FIFO, a device or a link, or that is larger than a
// job can be, is a read error at once: never waited on, never read whole.
TEST(QueueJob, ReadRefusesAnythingButAPlainFileOfAJobsSize) {
  TempDir dir;
  std::string job = R"({"job_id":"j","image_path":"p"})";
  // Spaces after the object are valid JSON, so padding changes the size and nothing else: this
  // file is exactly at the limit and accepted, and the next, one byte longer, is refused for its
  // size alone.
  write_file(dir / "full.json", job + std::string(kMaxJobFileBytes - job.size(), ' '));
  EXPECT_TRUE(read_queue_job(dir / "full.json"));
  write_file(dir / "big.json", job + std::string(kMaxJobFileBytes - job.size() + 1, ' '));
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // The link leads to a file that was just accepted, so its refusal can only come from its being a
  // link.
  fs::create_symlink(dir / "full.json", dir / "link.json");
  fs::create_symlink("/dev/zero", dir / "zero.json");
  // The text for the links is the system's message for ELOOP, which an open with O_NOFOLLOW gives
  // when the last part of the path is a link.
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"big.json", fmt::format("파일이 너무 큼: {} bytes (한도 {} bytes)", kMaxJobFileBytes + 1, kMaxJobFileBytes)},
      {"fifo.json", "일반 파일이 아님"},
      {"link.json", "Too many levels of symbolic links"},
      {"zero.json", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto r = read_queue_job(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, QueueJobError::Kind::Read) << c.name;
    EXPECT_EQ(r.error().error.to_string(), c.error) << c.name;
  }
}

TEST(QueueFiles, ScanTakesOnlyExactJsonExtension) {
  TempDir dir;
  // Only "a.json" has the extension ".json" exactly. The claim's extension is ".inflight_p1", and
  // a bare ".json" has none, since std::filesystem takes a name with only a leading dot as all
  // stem.
  for (const char* name : {"a.json", "b.JSON", "c.json.inflight_p1", "c.img", ".json", "d.png", "e.json.tmp"}) {
    write_file(dir / name, "{}");
  }
  auto files = list_job_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "a.json");
  EXPECT_TRUE(list_job_files(dir / "missing").empty());
}

TEST(QueueFiles, ClaimOriginalNameIsBeforeTheLastMarker) {
  struct Case {
    const char* claim;
    // Empty when the name has no marker and so is no claim; that differs from the last case, a
    // claim whose original name is the empty string.
    std::optional<std::string> original;
  } cases[] = {
      {"/q/pending/a.json.inflight_p1", "a.json"},
      {"/q/pending/a.json.inflight_x.inflight_y", "a.json.inflight_x"},
      {"/q/pending/a.json", std::nullopt},
      {".inflight_p", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_original_name(c.claim), c.original) << c.claim;
}

// A claim's age counts from the claim (the rename sets its status-change
// time), while the job file keeps the time its producer wrote it, also once
// it is given back: the one-hour clean-up of `pending` takes the job file
// together with its image.
TEST(QueueFiles, ClaimAndRevertKeepTheProducersTime) {
  TempDir dir;
  fs::path job = dir / "kiosk-1.json";
  write_file(job, "{}");
  auto written = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(job, written);
  // A second of slack, because the kernel may stamp files from a coarser clock that runs slightly
  // behind, and the check below compares whole seconds.
  auto before_claim = std::chrono::system_clock::now() - std::chrono::seconds(1);

  auto r = claim_job(job, "printer-default");
  ASSERT_EQ(r.kind, ClaimResult::Kind::Claimed);
  EXPECT_EQ(r.claim, dir / "kiosk-1.json.inflight_printer-default");
  EXPECT_FALSE(fs::exists(job));
  // A rename leaves the modification time alone, so the claim still looks two hours old by it;
  // only the status-change time tells when it was claimed.
  EXPECT_EQ(fs::last_write_time(r.claim), written);
  struct stat st;
  ASSERT_EQ(::stat(r.claim.c_str(), &st), 0);
  EXPECT_GE(st.st_ctim.tv_sec, std::chrono::system_clock::to_time_t(before_claim));

  ASSERT_TRUE(revert_claim(r.claim));
  EXPECT_EQ(fs::last_write_time(job), written);

  // Nothing to rename means the job is lost to this worker, which is not a failure. A path without
  // a file name is skipped.
  EXPECT_EQ(claim_job(dir / "gone.json", "printer-default").kind, ClaimResult::Kind::Lost);
  EXPECT_EQ(claim_job("", "p").kind, ClaimResult::Kind::Skipped);
}

TEST(QueueFiles, LabelThatIsNotOneFileNameMakesEveryClaimFail) {
  TempDir dir;
  fs::path job = dir / "a.json";
  write_file(job, "{}");
  // With this folder in place, the label "x/y" would give the path "a.json.inflight_x/y", to which
  // a rename could succeed. The claim must therefore fail on the label itself, not for want of a
  // folder.
  fs::create_directories(dir / "a.json.inflight_x");
  for (const char* label : {"x/y", "../../x", "", "a\nb", "..", "x\\y"}) {
    auto r = claim_job(job, label);
    EXPECT_EQ(r.kind, ClaimResult::Kind::Failed) << label;
    EXPECT_FALSE(r.error.to_string().empty());
    // A refused claim leaves the job under its own name, for a worker with a usable label to take.
    EXPECT_TRUE(fs::exists(job)) << label;
  }
  EXPECT_EQ(claim_job(job, "x").kind, ClaimResult::Kind::Failed);  // the name is taken by a folder
}

TEST(QueueFiles, RevertGivesTheJobBack) {
  TempDir dir;
  fs::path claim = dir / "a.json.inflight_p1";
  write_file(claim, "job");
  ASSERT_TRUE(revert_claim(claim));
  EXPECT_EQ(read_file(dir / "a.json"), "job");

  // A name without the marker does not say what to go back to, so it is refused before any rename.
  auto bad = revert_claim(dir / "a.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "claimed 파일명 파싱 실패");

  auto gone = revert_claim(dir / "b.json.inflight_p1");
  ASSERT_FALSE(gone);
  // The message names the path the job would have gone back to, without the suffix, rather than
  // the claim.
  EXPECT_EQ(gone.error().to_string(), "claim 되돌림 실패: " + (dir / "b.json").string());
  // The message above and the cause beneath it.
  EXPECT_EQ(gone.error().chain().size(), 2u);
}

TEST(QueueFiles, DoneTakesTheRecordAndAnImageOfThePendingFolderOnly) {
  TempDir root;
  fs::path pending = root / "pending", done = root / "done", other = root / "elsewhere";
  fs::create_directories(pending);
  fs::create_directories(done);
  fs::create_directories(other);
  write_file(pending / "a.json.inflight_p", "a");
  write_file(pending / "a.img", "img");
  // The record loses its claim suffix on the way, while the image keeps its name.
  ASSERT_TRUE(move_claim_to_done(pending / "a.json.inflight_p", pending / "a.img", done));
  EXPECT_EQ(read_file(done / "a.json"), "a");
  EXPECT_EQ(read_file(done / "a.img"), "img");

  // An image named outside the queue is never moved.
  write_file(pending / "b.json.inflight_p", "b");
  write_file(other / "b.png", "png");
  // The move still succeeds and files the record; the image is simply left where it is.
  ASSERT_TRUE(move_claim_to_done(pending / "b.json.inflight_p", other / "b.png", done));
  EXPECT_TRUE(fs::exists(done / "b.json"));
  EXPECT_TRUE(fs::exists(other / "b.png"));
  EXPECT_FALSE(fs::exists(done / "b.png"));

  auto failed = move_claim_to_done(pending / "c.json.inflight_p", pending / "c.img", root / "no-such-dir");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "done 이동 실패: " + (root / "no-such-dir" / "c.json").string());
}

TEST(QueueFiles, AbortedIsCreatedAndTakesTheRecordOnly) {
  TempDir root;
  fs::path pending = root / "pending";
  fs::create_directories(pending);
  write_file(pending / "a.json.inflight_p", "a");
  write_file(pending / "a.img", "img");
  fs::path aborted = aborted_dir_for(root / "done");
  EXPECT_EQ(aborted, root / "aborted");
  // A relative "done" has an empty parent path, and the result must stay relative too, not become
  // "/aborted".
  EXPECT_EQ(aborted_dir_for("done"), fs::path("aborted"));

  auto moved = move_claim_to_aborted(pending / "a.json.inflight_p", aborted);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, aborted / "a.json");
  EXPECT_EQ(read_file(aborted / "a.json"), "a");
  // The image stays behind in pending, unlike in a move to done.
  EXPECT_TRUE(fs::exists(pending / "a.img"));

  write_file(root / "file", "");
  // The claim "x" was never written, yet the error is about the folder: the folder is made before
  // the record is moved.
  auto no_dir = move_claim_to_aborted(pending / "x.json.inflight_p", root / "file" / "aborted");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().to_string(), "aborted dir 생성: " + (root / "file" / "aborted").string());
}

// Each refusal as the job's log line words it; safe_path's own tests hold the
// whole table of paths.
TEST(QueueFiles, ImageMustLieDirectlyInPendingAndNotBeALink) {
  TempDir root;
  fs::path pending = root / "pending";
  fs::create_directories(pending / "sub");
  write_file(root / "secret.img", "x");
  write_file(pending / "ok.img", "x");
  fs::create_symlink(root / "secret.img", pending / "link.img");
  EXPECT_TRUE(check_image_in_folder(pending / "ok.img", pending));
  EXPECT_TRUE(check_image_in_folder(pending / "missing.img", pending));  // reading it will say why
  // The ".." is resolved before the folder is compared, so a detour that ends directly in pending
  // is accepted.
  EXPECT_TRUE(check_image_in_folder(pending / "sub" / ".." / "ok.img", pending));
  // Lying somewhere beneath pending is not enough: "sub/x.img" is one level too deep, and "." is
  // the folder itself, not a file in it.
  for (fs::path bad : {root / "secret.img", pending / ".." / "secret.img", pending / "sub" / "x.img",
                       fs::path("/etc/passwd"), pending / "."}) {
    auto r = check_image_in_folder(bad, pending);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "pending 폴더 밖의 이미지: " + bad.string());
  }
  // The link does lie directly in pending, so it passes the folder rule and is refused by one of
  // its own, with its own wording.
  EXPECT_EQ(check_image_in_folder(pending / "link.img", pending).error().to_string(),
            "이미지 경로가 링크임: " + (pending / "link.img").string());
  // Taken as a whole, this path resolves to "pending/ok.img" and would pass, but a system call
  // stops at the zero byte and would open "secret.img" outside the folder.
  std::string nul = (root / "secret.img").string() + std::string(1, '\0') + "/../pending/ok.img";
  // Besides the zero byte: a newline, DEL, and the two UTF-8 bytes of U+0085, a control character
  // above ASCII that a check of single bytes below 0x20 would miss.
  for (const std::string& bad : {nul, (pending / "ok\n.img").string(), (pending / "ok\x7f.img").string(),
                                 (pending / "ok\xc2\x85.img").string()}) {
    auto r = check_image_in_folder(bad, pending);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("이미지 경로에 제어 문자가 있음: ")) << r.error().to_string();
  }
  // The zero byte is written out as an escape, so the log line shows the whole path.
  EXPECT_EQ(check_image_in_folder(nul, pending).error().to_string(),
            fmt::format("이미지 경로에 제어 문자가 있음: \"{}\\u0000/../pending/ok.img\"", (root / "secret.img").string()));
}

// The image is read only as the checked path names it, and only when it is
// a plain file a job can hold: no FIFO that would block the worker, no file
// too large to hold in memory.
TEST(QueueFiles, JobImageIsReadOnlyAsAPlainFileOfAJobsSize) {
  TempDir root;
  fs::path pending = root / "pending";
  fs::create_directories(pending);
  write_file(pending / "ok.img", "photo");
  ASSERT_EQ(::mkfifo((pending / "fifo.img").c_str(), 0600), 0);
  {
    // Sparse: nothing of it is written, and nothing is read.
    std::ofstream(pending / "huge.img").close();
    fs::resize_file(pending / "huge.img", image::kMaxPictureFileBytes + 1);
  }
  auto ok = read_job_image(pending / "ok.img", pending);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, "photo");
  // The path is checked before the file is opened: "ok.img" in the root does not exist, yet its
  // error is about the folder. "gone.img" passes that check and gets the system's own message.
  struct Case {
    fs::path image;
    std::string error;
  } cases[] = {
      {pending / "fifo.img", "일반 파일이 아님"},
      {pending / "huge.img", fmt::format("파일이 너무 큼: {} bytes (한도 {} bytes)", image::kMaxPictureFileBytes + 1,
                                        image::kMaxPictureFileBytes)},
      {pending / "gone.img", "No such file or directory"},
      {root / "ok.img", "pending 폴더 밖의 이미지: " + (root / "ok.img").string()},
  };
  for (const auto& c : cases) {
    auto r = read_job_image(c.image, pending);
    ASSERT_FALSE(r) << c.image;
    EXPECT_EQ(r.error().to_string(), c.error) << c.image;
  }
}

TEST(QueueFiles, PrintedMarkIsNeitherAJobNorAClaim) {
  TempDir dir;
  write_file(dir / "a.json.inflight_p1", "a");
  auto marked = mark_claim_printed(dir / "a.json.inflight_p1");
  ASSERT_TRUE(marked);
  // The suffix is swapped, not added to. Were the inflight marker kept, the file would still count
  // as a claim, and giving it back would queue a job that has already been printed.
  EXPECT_EQ(*marked, dir / "a.json.printed_p1");
  EXPECT_FALSE(claim_original_name(*marked));
  // The extension is now ".printed_p1", so the scan for jobs passes over it.
  EXPECT_TRUE(list_job_files(dir.path()).empty());
}

}  // namespace
}  // namespace lumivista
