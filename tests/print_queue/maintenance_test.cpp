#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "print_queue/held_claims.hpp"
#include "print_queue/maintenance.hpp"
#include "support/address_space.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::TempDir;
using test::write_file;

// Folders of a queue, with files dated against a fake clock.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {pending, done, aborted}) fs::create_directories(d);
  }
  // Writes a file last written `age` before the clock's now.
  void put(const fs::path& p, seconds age) {
    write_file(p, "x");
    date(p, age);
  }
  // A job record as the producers write it, naming its server (or none).
  void put_record(const std::string& id, const std::string& server_url, seconds age, fs::path at = {}) {
    if (at.empty()) at = done / (id + ".json");
    write_file(at, fmt::format(R"({{"job_id":"{}","image_path":"x","server_url":"{}"}})", id, server_url));
    date(at, age);
  }
  void date(const fs::path& p, seconds age) {
    auto when = clock.now() - age;
    auto ft = fs::file_time_type::clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(when));
    fs::last_write_time(p, ft);
  }
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Makes a claim as a worker does, by renaming a job file last written
  // `written` before the clock's now: the claim's own age starts now.
  void claim(const std::string& name, seconds written) {
    put(pending / ("." + name + ".tmp"), written);
    fs::rename(pending / ("." + name + ".tmp"), pending / name);
  }

  TempDir root;
  fs::path pending = root / "pending", done = root / "done", aborted = root / "aborted";
  // Near the real time: a claim's age counts from its rename, which the
  // system dates.
  FakeClock clock{std::chrono::system_clock::now()};
};

TEST_F(Maintenance, DoneKeepsTheTenNewestJobsWithAllTheirFiles) {
  // Twelve pushed jobs, the two oldest of them a server's, and a kiosk job;
  // the three oldest lose their images, whatever the image's extension. The
  // server's jobs keep their records, which say they printed.
  for (int i = 0; i < 12; ++i) {
    put(done / fmt::format("p{:02}.img", i), seconds(1000 - i));
    put_record(fmt::format("p{:02}", i), i < 2 ? "http://push.test/api" : "", seconds(1000 - i));
  }
  put(done / "kiosk-1.png", seconds(5000));
  put_record("kiosk-1", "", seconds(5000));
  log::Capture cap;
  EXPECT_EQ(prune_done_folder(done, clock), 3u);
  EXPECT_TRUE(cap.contains("done 정리: 3개 삭제 (보존 10개)"));
  auto left = names(done);
  EXPECT_EQ(left.size(), 22u);
  for (const char* gone : {"kiosk-1.png", "kiosk-1.json", "p00.img", "p01.img"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  for (const char* kept : {"p00.json", "p01.json", "p02.img", "p02.json"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
  // The next pass finds ten jobs with their images and two records alone.
  log::Capture again;
  EXPECT_EQ(prune_done_folder(done, clock), 0u);
  EXPECT_TRUE(again.records().empty());
  EXPECT_EQ(names(done), left);
}

TEST_F(Maintenance, DoneWithTenJobsOrFewerIsLeftAlone) {
  for (int i = 0; i < 10; ++i) put(done / fmt::format("j{}.img", i), seconds(i));
  put(done / "j0.json", seconds(1));
  log::Capture cap;
  EXPECT_EQ(prune_done_folder(done, clock), 0u);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(names(done).size(), 11u);
  EXPECT_EQ(prune_done_folder(root / "missing", clock), 0u);
}

TEST_F(Maintenance, DoneJobDatedByItsNewestFileAndRecordsAloneKeptThirtyDaysAndTenThousand) {
  // j1's image is old but its record is new, so j0 and old are the oldest
  // jobs with images. A server job's record older than 30 days goes with
  // its image.
  put(done / "j0.img", seconds(500));
  put_record("j0", "http://push.test", seconds(500));
  put(done / "old.img", seconds(600));
  put_record("old", "http://push.test", kServerRecordMaxAge + seconds(1));
  put(done / "j1.img", seconds(9000));
  put_record("j1", "http://push.test", seconds(10));
  for (int i = 2; i < 11; ++i) put(done / fmt::format("j{}.png", i), seconds(100));
  // Records alone stay while younger than 30 days, the newest 10,000 of
  // them, whatever they hold: a record is not read again once its images went.
  put(done / "expired.json", kServerRecordMaxAge + seconds(1));
  for (size_t i = 0; i < kServerRecordsKept; ++i) put(done / fmt::format("r{:05}.json", i), seconds(1000 + i));

  EXPECT_EQ(prune_done_folder(done, clock), 2u);
  auto left = names(done);
  auto has = [&](const std::string& name) { return std::binary_search(left.begin(), left.end(), name); };
  for (const char* gone : {"j0.img", "old.img", "old.json", "expired.json"}) EXPECT_FALSE(has(gone)) << gone;
  for (const char* kept : {"j0.json", "j1.img", "j1.json", "j2.png"}) EXPECT_TRUE(has(kept)) << kept;
  // With j0's record there are 10,001 records alone: the oldest goes.
  EXPECT_FALSE(has(fmt::format("r{:05}.json", kServerRecordsKept - 1)));
  EXPECT_TRUE(has(fmt::format("r{:05}.json", kServerRecordsKept - 2)));
  EXPECT_EQ(left.size(), 2 + 9 + kServerRecordsKept);  // j1, the nine pictures and the records alone
}

// A record that cannot be read for the moment (no memory for it) tells
// nothing of its job: it is kept as a server job's would be, in `done` as
// its pictures go and in `pending` as a printed job's mark, until a pass
// can read it. These are a kiosk's jobs, whose records go once read.
TEST_F(Maintenance, ARecordThatCannotBeReadForTheMomentIsKeptAsAServerJobs) {
  if (!test::kSanitizer.empty()) {
    GTEST_SKIP() << "lowers the address-space limit, past which " << test::kSanitizer << " reserves";
  }
  // Within the reader's cap, and larger than what the limit below leaves.
  auto record = [](const fs::path& at, const char* id) {
    write_file(at, fmt::format(R"({{"job_id":"{}","image_path":"x"{}}})", id, std::string(900'000, ' ')));
  };
  for (int i = 0; i < 11; ++i) put(done / fmt::format("j{:02}.img", i), seconds(1000 - i));
  record(done / "j00.json", "j00");
  date(done / "j00.json", seconds(1000));
  record(pending / "k.json.printed_p1", "k");
  date(pending / "k.json.printed_p1", seconds(7200));
  {
    test::HeapRoomTaken taken(uint64_t{512} << 10);
    test::AddressSpaceLimited tight(uint64_t{256} << 10);
    ASSERT_TRUE(tight.ok());
    run_queue_maintenance(pending, done, aborted, clock);
  }
  EXPECT_FALSE(fs::exists(done / "j00.img"));
  EXPECT_TRUE(fs::exists(done / "j00.json"));
  EXPECT_EQ(names(pending), std::vector<std::string>{"k.json.printed_p1"});

  // Read, the kiosk job's mark goes after its hour.
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_TRUE(names(pending).empty());
}

TEST_F(Maintenance, PendingAndAbortedLoseOnlyEntriesPastTheirLimit) {
  put(pending / "old.json", seconds(3601));
  put(pending / "old.img", seconds(3601));
  put(pending / "edge.json", seconds(3600));  // exactly on the limit: stays
  put(pending / "old.json.inflight_p", seconds(4000));
  fs::create_directories(pending / "sub.json");
  date(pending / "sub.json", seconds(5 * 3600));
  put(aborted / "a.json", seconds(604801));
  put(aborted / "b.json", seconds(604799));
  // Printed jobs whose filing failed: a server job's mark stays as long as
  // done keeps a server job's record; its image, and a kiosk job's mark, go
  // after the hour.
  put(pending / "srv.img", seconds(7200));
  put_record("srv", "http://push.test", seconds(7200), pending / "srv.json.printed_p1");
  put_record("late", "http://push.test", kServerRecordMaxAge + seconds(1), pending / "late.json.printed_p1");
  put_record("kiosk", "", seconds(7200), pending / "kiosk.json.printed_p1");

  log::Capture cap;
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_EQ(names(pending), (std::vector<std::string>{"edge.json", "srv.json.printed_p1", "sub.json"}));
  EXPECT_EQ(names(aborted), (std::vector<std::string>{"b.json"}));
  // The sub-folder cannot be deleted as a file but still counts.
  EXPECT_TRUE(cap.contains("pending 정리: 7개 파일 삭제"));
  EXPECT_TRUE(cap.contains("aborted 정리: 7일 이상 1개 삭제"));
}

TEST_F(Maintenance, OrphanClaimsAreGivenBackOrDroppedByTheAgeOfTheClaim) {
  claim("a.json.inflight_p1", seconds(2000));
  claim("b.json.inflight_p1", seconds(2000));
  put(pending / "b.json", seconds(10));
  claim("c.inflight_x.inflight_y", seconds(2000));
  auto written = fs::last_write_time(pending / "a.json.inflight_p1");

  // Jobs written long ago but claimed just now are not orphans yet.
  log::Capture cap;
  recover_orphan_claims(pending, clock);
  EXPECT_EQ(names(pending),
            (std::vector<std::string>{"a.json.inflight_p1", "b.json", "b.json.inflight_p1", "c.inflight_x.inflight_y"}));
  EXPECT_TRUE(cap.records().empty());

  clock.advance(seconds(301));
  recover_orphan_claims(pending, clock);
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.json", "b.json", "c.inflight_x"}));
  EXPECT_TRUE(cap.contains(fmt::format("고아 inflight 복원: {} → {}", (pending / "a.json.inflight_p1").string(),
                                       (pending / "a.json").string())));
  EXPECT_EQ(cap.messages().size(), 2u);  // nothing for the dropped claim
  // Given back with its producer's time, so the one-hour limit still counts from then.
  EXPECT_EQ(fs::last_write_time(pending / "a.json"), written);
}

TEST_F(Maintenance, EveryStepRunsWithoutDoneAndOldClaimsAreDeletedNotGivenBack) {
  fs::remove_all(done);
  claim("a.json.inflight_p1", seconds(3400));
  claim("b.json.inflight_p1", seconds(100));
  put(aborted / "x.json", seconds(700000));
  clock.advance(seconds(301));
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_EQ(names(pending), (std::vector<std::string>{"b.json"}));
  EXPECT_TRUE(names(aborted).empty());
  EXPECT_FALSE(fs::exists(done));
}

// The claims a running service's workers hold are theirs, however old they
// look: the clean-up neither gives them back nor deletes them, nor the
// pictures their workers read in their records, which their filing moves to
// `done` after the record. A claim nobody holds is dealt with as before, and
// so is a claim given up once its hold ends, or one that failed by throwing.
TEST_F(Maintenance, HeldClaimsAndTheirPicturesStayWhateverTheirAge) {
  const fs::path picture = pending / "a.png";
  put(picture, seconds(7200));
  write_file(pending / "a.json", fmt::format(R"({{"job_id":"a","image_path":"{}"}})", picture.string()));
  date(pending / "a.json", seconds(7200));
  write_file(pending / "b.json", R"({"job_id":"b","image_path":"b.png"})");
  HeldClaims held;
  HeldClaims::Hold hold_a, hold_b;
  ASSERT_EQ(held.claim(pending / "a.json", "p1", hold_a).kind, ClaimResult::Kind::Claimed);
  // As its worker does once it has read the record.
  hold_a.hold_picture(picture);
  ASSERT_EQ(held.claim(pending / "b.json", "p2", hold_b).kind, ClaimResult::Kind::Claimed);
  hold_b.hold_picture(pending / "b.png");
  hold_b.release();
  // Lost: nothing stays held under the name.
  HeldClaims::Hold lost;
  EXPECT_EQ(held.claim(pending / "gone.json", "p1", lost).kind, ClaimResult::Kind::Lost);
  put(pending / "gone.json.inflight_p1", seconds(7200));

  // Ten minutes on, past the claim age; a was written two hours before.
  clock.advance(seconds(600));
  log::Capture cap;
  run_queue_maintenance(pending, done, aborted, CleanUpSettings{.clock = &clock, .held = &held});
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.json.inflight_p1", "a.png", "b.json"}));
  EXPECT_TRUE(cap.contains(fmt::format("고아 inflight 복원: {} → {}", (pending / "b.json.inflight_p2").string(),
                                       (pending / "b.json").string())));
  EXPECT_TRUE(cap.contains("pending 정리: 1개 파일 삭제"));

  // Its filing has moved the record to `done` and not yet the picture: a
  // pass in between keeps the picture all the same.
  fs::rename(pending / "a.json.inflight_p1", done / "a.json");
  run_queue_maintenance(pending, done, aborted, CleanUpSettings{.clock = &clock, .held = &held});
  EXPECT_EQ(names(pending), (std::vector<std::string>{"a.png", "b.json"}));

  // Without the hold, the hour counts.
  hold_a.release();
  run_queue_maintenance(pending, done, aborted, CleanUpSettings{.clock = &clock, .held = &held});
  EXPECT_EQ(names(pending), (std::vector<std::string>{"b.json"}));

  // A claim that throws leaves nothing held under its name: the claim a
  // killed run left there is given back after its age.
  HeldClaims::Hold thrown;
  auto throwing = [](const fs::path&, std::string_view) -> ClaimResult { throw std::runtime_error("no claim"); };
  EXPECT_THROW(held.claim(pending / "c.json", "p1", thrown, throwing), std::runtime_error);
  claim("c.json.inflight_p1", seconds(100));
  clock.advance(seconds(301));
  cap.clear();
  run_queue_maintenance(pending, done, aborted, CleanUpSettings{.clock = &clock, .held = &held});
  EXPECT_EQ(names(pending), (std::vector<std::string>{"b.json", "c.json"}));
  EXPECT_TRUE(cap.contains(fmt::format("고아 inflight 복원: {} → {}", (pending / "c.json.inflight_p1").string(),
                                       (pending / "c.json").string())));
}

}  // namespace
}  // namespace lumivista
