#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "print_queue/maintenance.hpp"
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
  // Twelve pushed jobs and a kiosk job; the three oldest go, whatever the image's extension.
  for (int i = 0; i < 12; ++i) {
    put(done / fmt::format("p{:02}.img", i), seconds(1000 - i));
    put(done / fmt::format("p{:02}.json", i), seconds(1000 - i));
  }
  put(done / "kiosk-1.png", seconds(5000));
  put(done / "kiosk-1.json", seconds(5000));
  log::Capture cap;
  EXPECT_EQ(prune_done_folder(done), 3u);
  EXPECT_TRUE(cap.contains("done 정리: 3개 삭제 (보존 10개)"));
  auto left = names(done);
  EXPECT_EQ(left.size(), 20u);
  for (const char* gone : {"kiosk-1.png", "kiosk-1.json", "p00.img", "p00.json", "p01.img", "p01.json"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), "p02.img"), 1);
}

TEST_F(Maintenance, DoneWithTenJobsOrFewerIsLeftAlone) {
  for (int i = 0; i < 10; ++i) put(done / fmt::format("j{}.img", i), seconds(i));
  put(done / "j0.json", seconds(1));
  log::Capture cap;
  EXPECT_EQ(prune_done_folder(done), 0u);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(names(done).size(), 11u);
  EXPECT_EQ(prune_done_folder(root / "missing"), 0u);
}

TEST_F(Maintenance, DoneJobDatedByItsNewestFileAndARecordWithoutImageCounts) {
  // j1's image is old but its record is new, so j0 (a record alone) is older.
  put(done / "j0.json", seconds(500));
  put(done / "j1.img", seconds(9000));
  put(done / "j1.json", seconds(10));
  for (int i = 2; i < 11; ++i) put(done / fmt::format("j{}.json", i), seconds(100));
  EXPECT_EQ(prune_done_folder(done), 1u);
  auto left = names(done);
  EXPECT_EQ(std::count(left.begin(), left.end(), "j0.json"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "j1.img"), 1);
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

  log::Capture cap;
  run_queue_maintenance(pending, done, aborted, clock);
  EXPECT_EQ(names(pending), (std::vector<std::string>{"edge.json", "sub.json"}));
  EXPECT_EQ(names(aborted), (std::vector<std::string>{"b.json"}));
  // The sub-folder cannot be deleted as a file but still counts.
  EXPECT_TRUE(cap.contains("pending 정리: 4개 파일 삭제"));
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

// At a start, the half files of writers killed mid-write go; a file a
// running writer is still writing, and everything else, stays.
TEST_F(Maintenance, TemporaryFilesOfWritersThatNoLongerRunAreRemovedAtStart) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> removed = {fmt::format(".j.img.{}-0.tmp", gone),
                                            fmt::format(".k.json.{}-12.tmp", gone),
                                            fmt::format(".l.img.{}-3.tmp", ::getpid())};  // an earlier process's id
  // pid 1 runs (and may not be signalled by us at all).
  const std::vector<std::string> kept = {".j.img.1-0.tmp", "j.img", "j.json", "j.json.inflight_p1", ".j.img.tmp",
                                         ".j.img.x-0.tmp", "j.img.5-0.tmp"};
  for (const auto& n : removed) put(pending / n, seconds(0));
  for (const auto& n : kept) put(pending / n, seconds(0));
  fs::create_directories(pending / fmt::format(".m.img.{}-0.tmp", gone));
  EXPECT_EQ(remove_orphan_temp_files(pending), removed.size());
  auto expected = kept;
  expected.push_back(fmt::format(".m.img.{}-0.tmp", gone));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(pending), expected);
}

}  // namespace
}  // namespace lumivista
