// What the next run does with a journal a cut left behind: finished when
// every new file is in place or staged whole, undone otherwise, kept (with
// the files it needs) when neither can be done; and the run's own time limit.
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "fakes/fake_update_server.hpp"
#include "platform/folder.hpp"
#include "support/temp_dir.hpp"
#include "updater/journal.hpp"
#include "updater/tree_snapshot.hpp"
#include "updater/update.hpp"
#include "updater/zip_builder.hpp"

namespace lumivista::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::write_file;

class CutRun : public ::testing::Test {
 protected:
  CutRun() { fs::create_directories(app()); }
  fs::path app() const { return tmp / "app"; }
  fs::path version_file() const { return tmp / "data" / "version.txt"; }
  platform::Folder folder() const { return std::move(platform::Folder::open(app()).value()); }

  static JournalFile file(const std::string& name, const std::string& data, bool had_original) {
    return {name, data.size(), digest::sha256_hex(data), had_original};
  }
  // The journal of a run replacing a.exe and b.dll and adding c.exe.
  Journal journal() const {
    return {"0.3.0", {file("a.exe", "new a", true), file("b.dll", "new b", true), file("c.exe", "new c", false)}};
  }
  void plant_journal() const { ASSERT_TRUE(write_journal(folder(), journal()).has_value()); }

  lumivista::test::TempDir tmp{"lv-journal"};
};

TEST_F(CutRun, ARunCutWhileSwappingIsFinished) {
  // a.exe swapped, b.dll linked to its backup only, c.exe still staged.
  write_file(app() / "a.exe", "new a");
  write_file(app() / "a.exe.old", "old a");
  write_file(app() / "b.dll", "old b");
  write_file(app() / "b.dll.old", "old b");
  write_file(app() / "b.dll.new", "new b");
  write_file(app() / "c.exe.new", "new c");
  plant_journal();
  EXPECT_EQ(recover(folder(), version_file()).what, Recovery::RolledForward);
  EXPECT_EQ(read_file(app() / "a.exe"), "new a");
  EXPECT_EQ(read_file(app() / "b.dll"), "new b");
  EXPECT_EQ(read_file(app() / "c.exe"), "new c");
  EXPECT_EQ(read_file(app() / "b.dll.old"), "old b");
  EXPECT_EQ(read_file(version_file()), "0.3.0");
  for (const char* gone : {"lumivista-updater.journal", "b.dll.new", "c.exe.new"}) {
    EXPECT_FALSE(fs::exists(app() / gone)) << gone;
  }
  // Nothing left to do the next time.
  EXPECT_EQ(recover(folder(), version_file()).what, Recovery::None);
}

TEST_F(CutRun, ARunWhoseStagedFileIsNotWholeIsUndone) {
  // a.exe swapped, b.dll's staged copy damaged (not what the journal says).
  write_file(app() / "a.exe", "new a");
  write_file(app() / "a.exe.old", "old a");
  write_file(app() / "b.dll", "old b");
  write_file(app() / "b.dll.new", "new ?");
  write_file(app() / "c.exe", "new c");
  write_file(version_file(), "0.2.5");
  plant_journal();
  EXPECT_EQ(recover(folder(), version_file()).what, Recovery::RolledBack);
  EXPECT_EQ(read_file(app() / "a.exe"), "old a");
  EXPECT_EQ(read_file(app() / "b.dll"), "old b");
  EXPECT_FALSE(fs::exists(app() / "c.exe"));  // it was not there before
  for (const char* gone : {"lumivista-updater.journal", "a.exe.old", "b.dll.new"}) {
    EXPECT_FALSE(fs::exists(app() / gone)) << gone;
  }
  EXPECT_EQ(read_file(version_file()), "0.2.5");
}

TEST_F(CutRun, AJournalThatCannotBeFollowedKeepsItsFilesUntilItCan) {
  lumivista::test::FakeUpdateServer server;
  server.publish("0.3.0", lumivista::test::ZipBuilder().add("a.exe", "newer").build());
  UpdaterOptions options;
  options.program_dir = app();
  options.data_dir = version_file().parent_path();
  options.manifest_url = server.manifest_url();
  // a.exe swapped; b.dll's staged copy is a folder that cannot be removed, so
  // the run can neither be finished nor undone.
  write_file(app() / "a.exe", "new a");
  write_file(app() / "a.exe.old", "old a");
  write_file(app() / "b.dll", "old b");
  write_file(app() / "b.dll.new" / "inside", "x");
  plant_journal();
  UpdateOutcome out = run_update(true, options);
  EXPECT_EQ(out.message, "이전 업데이트 마무리 실패: b.dll.new: Is a directory (os error 21)");
  EXPECT_FALSE(out.updated);
  EXPECT_EQ(server.manifest_requests(), 0u);
  // The backup a.exe needs is kept, though a.exe is there.
  EXPECT_EQ(read_file(app() / "a.exe.old"), "old a");
  EXPECT_TRUE(fs::exists(app() / "lumivista-updater.journal"));

  // Once the obstacle is gone, a check run undoes it before anything else.
  fs::remove_all(app() / "b.dll.new");
  out = run_update(false, options);
  EXPECT_EQ(out.message, "업데이트 가능: 0.2.1 → 0.3.0 ()");
  EXPECT_EQ(read_file(app() / "a.exe"), "old a");
  EXPECT_FALSE(fs::exists(app() / "a.exe.old"));
  EXPECT_FALSE(fs::exists(app() / "lumivista-updater.journal"));
}

TEST_F(CutRun, AJournalThatIsNotOursIsDropped) {
  write_file(app() / "a.exe", "old a");
  write_file(app() / "a.exe.old", "old a");
  for (const char* text : {"{\"version\":\"1\"", R"({"version":"1","files":[{"name":"../x.exe","size":1,)"
                                                 R"("sha256":"","had_original":false}]})"}) {
    write_file(app() / "lumivista-updater.journal", text);
    EXPECT_EQ(recover(folder(), version_file()).what, Recovery::None) << text;
    EXPECT_FALSE(fs::exists(app() / "lumivista-updater.journal")) << text;
  }
  EXPECT_EQ(read_journal_json(journal_json(journal())).value(), journal());
}

TEST_F(CutRun, TheRunGivesUpBeforeItsJournalOnceItsTimeIsOver) {
  write_file(app() / "a.exe", "old a");
  FakeClock clock;
  // Before the server: its handler may still be copying it when the run,
  // out of time, has given up, and the server's end waits for it.
  const std::string archive = lumivista::test::ZipBuilder().add("a.exe", "new a").add("b.exe", "new b").build();
  lumivista::test::FakeUpdateServer server;
  server.publish("0.3.0", archive);
  // The download takes (by this clock) 151 of the run's 150 seconds.
  server.http().on("GET", "/lumivista/update.zip", [&](const lumivista::test::RecordedRequest&) {
    clock.advance(151s);
    return lumivista::test::Reply::text(200, archive);
  });
  UpdaterOptions options;
  options.program_dir = app();
  options.data_dir = version_file().parent_path();
  options.manifest_url = server.manifest_url();
  options.clock = &clock;
  const auto before = lumivista::test::tree_snapshot(tmp.path());
  UpdateOutcome out = run_update(true, options);
  EXPECT_EQ(out.message, "교체된 파일 없음 (실패: 시간 초과(150초))");
  EXPECT_EQ(out.exit_code(), 0);
  EXPECT_EQ(lumivista::test::tree_snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace lumivista::updater
