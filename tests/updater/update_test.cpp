// One update run in this process against the loopback update server: what
// is replaced and kept, every failure's message with the tree left as it was,
// and replacement failures that undo every swap.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/http_client.hpp"
#include "fakes/fake_update_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/tree_snapshot.hpp"
#include "updater/update.hpp"
#include "updater/updater_main.hpp"
#include "updater/zip_builder.hpp"

namespace lumivista::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::Reply;
using lumivista::test::tree_snapshot;
using lumivista::test::write_file;
using lumivista::test::ZipBuilder;
using lumivista::test::ZipEntry;

// Gives each test a program folder, a loopback server and options that point at both. The data
// folder is named but not created, so a run that applies something has to make it, and a run that
// fails must not: the snapshots cover the whole of tmp, data folder included.
class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() {
    fs::create_directories(app());
    options.program_dir = app();
    options.data_dir = tmp / "data";
    options.manifest_url = server.manifest_url();
    // Short limits keep a test from hanging for long when an answer never comes.
    options.head_timeout = 2s;
    options.body_timeout = 2s;
  }
  fs::path app() const { return tmp / "app"; }
  fs::path version_file() const { return options.data_dir / "version.txt"; }
  // True asks for the update to be applied; with false the run only checks and reports.
  UpdateOutcome apply() { return run_update(true, options); }

  lumivista::test::TempDir tmp{"lv-update"};
  lumivista::test::FakeUpdateServer server;
  UpdaterOptions options;
};

// Drops the file type bits and keeps the permission, set-id and sticky bits. The struct starts
// zeroed, so a path that cannot be read gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Puts the entry name rules, the clean-up and the swap through one run. Four files count as
// replaced: app.exe, lib.dll, run.bat and twice.exe, the last one once although the archive holds
// two copies of it.
TEST_F(UpdateRun, ReplacesTheTakenEntriesAndKeepsWhatWasThereAsBackups) {
  write_file(app() / "app.exe", "old app");
  write_file(app() / "app.exe.old", "backup of an earlier run");
  write_file(app() / "twice.exe", "old twice");
  write_file(app() / "keep.txt", "keep");
  // Each of these survives the clean-up for its own reason: x.OLD has the wrong case,
  // notes.txt.old is no program's backup, and lonely.exe.old has no lonely.exe beside it, so it
  // may be the last copy.
  for (const char* survivor : {"x.OLD", "notes.txt.old", "lonely.exe.old"}) write_file(app() / survivor, "s");
  fs::create_directories(app() / "sub");
  // This backup does have its program beside it, so it stays only because the clean-up does not go
  // into subfolders.
  write_file(app() / "sub" / "inner.exe.old", "s");
  write_file(app() / "sub" / "inner.exe", "s");

  // The first five entries are taken, whichever slash their paths use and whether stored or
  // deflated. The others climb out of the folder, are absolute, name a drive, have an upper-case
  // extension or are no program files.
  std::string archive = ZipBuilder()
                            .add("app.exe", "new app")
                            .add(ZipEntry("bin/tools\\lib.dll", "new lib").stored())
                            .add("bin\\run.bat", "@echo new")
                            .add("twice.exe", "first copy")
                            .add("twice.exe", "second copy")
                            .add("../evil.exe", "x")
                            .add("/evil.exe", "x")
                            .add("C:evil.exe", "x")
                            .add("sub/../../evil.exe", "x")
                            .add("APP.EXE", "x")
                            .add("readme.txt", "x")
                            .add("config.toml", "x")
                            .add("sub/", "")
                            .build();
  server.publish("0.3.0", archive);
  UpdateOutcome out = apply();

  EXPECT_EQ(out.result_line(),
            "[updater] current=0.2.1 latest=0.3.0 updated=true — 업데이트 적용 완료: 0.2.1 → 0.3.0 (4개 교체)");
  // Exit code 10 tells the caller that files were replaced; check runs and failed runs end with 0.
  EXPECT_EQ(out.exit_code(), 10);
  EXPECT_EQ(read_file(app() / "app.exe"), "new app");
  // The backup left by the earlier run has given way to the program as it was just before this
  // one.
  EXPECT_EQ(read_file(app() / "app.exe.old"), "old app");
  EXPECT_EQ(read_file(app() / "lib.dll"), "new lib");
  EXPECT_EQ(read_file(app() / "run.bat"), "@echo new");
  // There was no lib.dll before the run, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(app() / "lib.dll.old"));
  // The later copy is written, and the backup is the file from before the run.
  EXPECT_EQ(read_file(app() / "twice.exe"), "second copy");
  EXPECT_EQ(read_file(app() / "twice.exe.old"), "old twice");
  for (const char* f : {"app.exe", "lib.dll", "run.bat", "twice.exe"}) EXPECT_EQ(mode_of(app() / f), 0755u) << f;
  for (const char* survivor : {"x.OLD", "notes.txt.old", "lonely.exe.old", "keep.txt", "sub/inner.exe.old"}) {
    EXPECT_TRUE(fs::exists(app() / survivor)) << survivor;
  }
  // Searches from tmp and not from the program folder, because "../evil.exe" would land beside
  // that folder.
  EXPECT_FALSE(lumivista::test::found_below(tmp.path(), "evil.exe"));
  EXPECT_FALSE(fs::exists(app() / "APP.EXE"));
  EXPECT_FALSE(fs::exists(app() / "readme.txt"));
  EXPECT_FALSE(fs::exists(app() / "twice.exe.new"));
  EXPECT_EQ(read_file(version_file()), "0.3.0");
  // The manifest, then the archive, each asked for with Accept "*/*".
  auto requests = server.http().requests();
  // Must stop the test on a wrong count, as the next lines index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/lumivista/latest.json");
  EXPECT_EQ(requests[1].path, "/lumivista/update.zip");
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept"), "*/*") << r.path;
  }
}

// Clean-up is not tied to applying: the check run removes app.exe.old, whose program is in place,
// and both staged copies, even gone.dll.new, which has no program beside it. app.exe itself stays
// as it was.
TEST_F(UpdateRun, ACheckRunOnlyReportsButStillCleansUp) {
  write_file(app() / "app.exe", "old");
  write_file(app() / "app.exe.old", "backup");
  // New copies a cut run staged before it wrote its journal.
  write_file(app() / "app.exe.new", "half");
  write_file(app() / "gone.dll.new", "half");
  // The third argument is the manifest's notes, which the message shows in brackets.
  server.publish("0.3.0", ZipBuilder().add("app.exe", "new").build(), "버그 수정");
  UpdateOutcome out = run_update(false, options);
  EXPECT_EQ(out.result_line(),
            "[updater] current=0.2.1 latest=0.3.0 updated=false — 업데이트 가능: 0.2.1 → 0.3.0 (버그 수정)");
  EXPECT_EQ(out.exit_code(), 0);
  EXPECT_FALSE(fs::exists(app() / "app.exe.old"));
  EXPECT_FALSE(fs::exists(app() / "app.exe.new"));
  EXPECT_FALSE(fs::exists(app() / "gone.dll.new"));
  EXPECT_EQ(read_file(app() / "app.exe"), "old");
  // The manifest alone decides what a check run reports, so the archive is not fetched.
  EXPECT_EQ(server.archive_requests(), 0u);

  // The archive here is no zip at all, which goes unnoticed because it is not downloaded. Empty
  // notes leave empty brackets in the message.
  server.publish("0.3.0", "zip", "");
  EXPECT_EQ(run_update(false, options).message, "업데이트 가능: 0.2.1 → 0.3.0 ()");
  // Reads as 0.2.1 once prefix and suffix are off, which equals the built-in version and is
  // therefore not newer.
  server.publish("v0.2.1-hotfix", "zip");
  EXPECT_EQ(run_update(false, options).message, "이미 최신 버전입니다");
}

// Each row swaps in its own manifest and archive answers and runs a full apply. The rows follow
// the order of a run: fetching the manifest, comparing versions, downloading, then checking the
// digest.
TEST_F(UpdateRun, EveryFailureEndsWithItsMessageAndTheTreeUnchanged) {
  write_file(app() / "app.exe", "old");
  const std::string archive = ZipBuilder().add("app.exe", "new").build();
  const std::string good_digest = digest::sha256_hex(archive);
  const std::string manifest_url = server.manifest_url();
  const std::string zip_url = server.archive_url();
  // Builds a good manifest for 0.3.0 in which only the digest varies, so a row that fails on the
  // digest has no other reason to fail.
  auto manifest = [&](const std::string& sha) {
    return Reply::json(200, lumivista::test::FakeUpdateServer::manifest_json("0.3.0", zip_url, sha));
  };
  // Answers slower than the time-outs: no head within them, a body that stops.
  options.head_timeout = 1s;
  options.body_timeout = 1s;
  Reply slow_head = Reply::json(200, "{}");
  // Three seconds against a head time-out of one, so the request fails before any status is seen
  // and the message speaks of sending.
  slow_head.delay = 3s;
  Reply stalled_body = Reply::text(200, archive);
  // The head and the first bytes arrive in time and then the body stops for longer than its
  // time-out. That is why this row reports a body that could not be decoded and not a request that
  // could not be sent.
  stalled_body.stall_after = 10;
  stalled_body.stall = 3s;
  Reply archive_ok = Reply::text(200, archive);

  struct Case {
    const char* what;
    Reply manifest;
    Reply archive;
    std::string message;
    // Empty as long as no manifest could be read; from then on the version it names is reported
    // even though the run fails.
    std::string latest;
  } cases[] = {
      {"manifest 404", Reply::text(404, "no"), archive_ok,
       "매니페스트 조회 실패: HTTP status client error (404 Not Found) for url (" + manifest_url + ")", ""},
      {"manifest 503", Reply::text(503, ""), archive_ok,
       "매니페스트 조회 실패: HTTP status server error (503 Service Unavailable) for url (" + manifest_url + ")", ""},
      {"version null", Reply::json(200, R"({"version":null,"zip_url":"z"})"), archive_ok,
       "매니페스트 조회 실패: error decoding response body", ""},
      {"manifest too slow", slow_head, archive_ok,
       "매니페스트 조회 실패: error sending request for url (" + manifest_url + ")", ""},
      {"not newer", Reply::json(200, R"(["0.2.1-rc2","z"])"), archive_ok, "이미 최신 버전입니다", "0.2.1-rc2"},
      {"archive 500", manifest(good_digest), Reply::text(500, ""),
       "다운로드 실패: HTTP status server error (500 Internal Server Error) for url (" + zip_url + ")", "0.3.0"},
      {"archive stalls", manifest(good_digest), stalled_body, "다운로드 실패: error decoding response body", "0.3.0"},
      {"digest differs", manifest(std::string(64, '0')), archive_ok, "sha256 불일치 — 손상 의심, 적용 취소", "0.3.0"},
      {"digest of 63 digits", manifest(good_digest.substr(1)), archive_ok, "sha256 불일치 — 손상 의심, 적용 취소",
       "0.3.0"},
      {"no digest", manifest(""), archive_ok, "sha256 불일치 — 손상 의심, 적용 취소", "0.3.0"},
  };
  // Taken once for all rows, since none may change anything. It covers the data folder as well, so
  // a version.txt written by a failing run would show up here.
  const auto before = tree_snapshot(tmp.path());
  for (const auto& c : cases) {
    server.set_manifest(c.manifest);
    server.set_archive(c.archive);
    UpdateOutcome out = apply();
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.latest, c.latest) << c.what;
    EXPECT_FALSE(out.updated) << c.what;
    EXPECT_EQ(out.current, "0.2.1") << c.what;
    EXPECT_EQ(tree_snapshot(tmp.path()), before) << c.what;
  }
}

// One unreadable program file spoils the whole archive: app.exe before it and lib.dll after it are
// both good, yet neither is replaced. Otherwise the folder could end up with programs of two
// versions.
TEST_F(UpdateRun, AnArchiveWithAProgramFileThatCannotBeReadReplacesNothing) {
  write_file(app() / "app.exe", "old");
  write_file(app() / "lib.dll", "old lib");
  // Start of the message for a run that replaced nothing; the rows add the reason and the closing
  // bracket. The reason names the file as it would be written, so "bin/bad.exe" appears as
  // "bad.exe".
  const std::string none = "교체된 파일 없음 (실패: ";
  struct Case {
    const char* what;
    ZipEntry bad;
    std::string message;
  } cases[] = {
      {"encrypted", ZipEntry("bad.exe", "new").stored().encrypted(),
       none + "bad.exe: unsupported Zip archive: encrypted entry)"},
      {"unsupported method", ZipEntry("bin/bad.exe", "new").stored().with_method(12),
       none + "bad.exe: unsupported Zip archive: compression method 12)"},
      {"wrong checksum", ZipEntry("bad.exe", "new").with_crc(1234), none + "bad.exe: invalid Zip archive: CRC error)"},
      {"inflates past its declared size", ZipEntry("bad.exe", std::string(4096, 'a')).declaring_size(16),
       none + "bad.exe: invalid Zip archive: entry larger than its declared size)"},
      {"inflates to less", ZipEntry("bad.exe", std::string(16, 'a')).declaring_size(4096),
       none + "bad.exe: invalid Zip archive: entry smaller than its declared size)"},
  };
  const auto before = tree_snapshot(tmp.path());
  for (const auto& c : cases) {
    // The good entries around the bad one are not applied either.
    server.publish("0.3.0", ZipBuilder().add("app.exe", "new").add(c.bad).add("lib.dll", "new lib").build());
    UpdateOutcome out = apply();
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.exit_code(), 0) << c.what;
    EXPECT_EQ(tree_snapshot(tmp.path()), before) << c.what;
  }
  // A recorded 0.3.0 would make later runs take this version as already applied and stop offering
  // it.
  EXPECT_FALSE(fs::exists(version_file()));

  // Entries the name rules pass over are passed over whatever state they are in.
  server.publish("0.3.0", ZipBuilder()
                              .add(ZipEntry("readme.txt", "x").with_crc(1234))
                              .add(ZipEntry("APP.EXE", "x").stored().encrypted())
                              .add("app.exe", "new")
                              .build());
  // The count of 1 is app.exe alone. The bad checksum of readme.txt and the encryption of APP.EXE
  // do no harm, because their names rule them out before their content matters.
  EXPECT_EQ(apply().message, "업데이트 적용 완료: 0.2.1 → 0.3.0 (1개 교체)");
}

// The two cases fail at different points: bytes that are no zip have a message of their own, while
// a readable archive with no program file in it ends as a run that replaced nothing, with an empty
// reason.
TEST_F(UpdateRun, ArchivesThatCannotBeOpenedOrHoldNothingToTake) {
  write_file(app() / "app.exe", "old");
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  } cases[] = {
      {"not a zip", "PK but not really", "zip 열기 실패: invalid Zip archive: Not a zip archive"},
      {"nothing taken", ZipBuilder().add("readme.txt", "x").add("sub/", "").build(), "교체된 파일 없음 (실패: )"},
  };
  const auto before = tree_snapshot(tmp.path());
  for (const auto& c : cases) {
    server.publish("0.3.0", c.archive);
    UpdateOutcome out = apply();
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.exit_code(), 0) << c.what;
    EXPECT_EQ(tree_snapshot(tmp.path()), before) << c.what;
  }
}

// Covers the caps on download size, total unpacked size, number of entries and size of a single
// file. Passing any one of them applies nothing, even where app.exe in the same archive is within
// bounds.
TEST_F(UpdateRun, ArchivesOverTheirCapsApplyNothing) {
  write_file(app() / "app.exe", "old");
  // The entry below is stored, not deflated, so its 5,000 bytes stay 5,000 in the archive; a run
  // of one letter would otherwise shrink below this cap. Going over it breaks off the download,
  // which reads like a body that failed.
  options.max_archive_bytes = 1000;
  server.publish("0.3.0", ZipBuilder().add(ZipEntry("app.exe", std::string(5000, 'x')).stored()).build());
  EXPECT_EQ(apply().message, "다운로드 실패: error decoding response body");
  // Put back because the archives that follow are far larger than 1,000 bytes and must fail on
  // other caps.
  options.max_archive_bytes = kMaxArchiveBytes;

  // Six program files of 250 MiB each in an archive of 1.5 MB.
  auto zeros = lumivista::test::deflated_zeros(250u << 20);
  ZipBuilder six;
  for (int i = 0; i < 6; ++i) {
    // All six entries share one compressed body, so the zeros are deflated only once. Two files
    // come to 500 MiB and the third brings the sum to 750, past the limit of 512.
    six.add(ZipEntry(fmt::format("big{}.exe", i), "").deflated_as(zeros.body, zeros.size, zeros.crc));
  }
  six.add("app.exe", "new");
  // 1,001 entries, whatever they are.
  ZipBuilder many;
  // None of these would be taken, yet they count: with app.exe there are 1,001 entries against a
  // limit of 1,000, so the limit is on the archive's entries and not on the files taken from it.
  for (int i = 0; i < 1000; ++i) many.add(fmt::format("doc{}.txt", i), "x");
  many.add("app.exe", "new");
  struct Case {
    const char* what;
    std::string archive;
    // Per row because the last case lowers it to 1,000, one byte less than its big.exe holds.
    uint64_t max_entry;
    std::string message;
  } cases[] = {
      {"6 x 250 MiB", six.build(), kMaxEntryBytes, "교체된 파일 없음 (실패: 압축 한도 초과: 해제 크기 합계 512 MiB)"},
      {"1,001 entries", many.build(), kMaxEntryBytes, "교체된 파일 없음 (실패: 압축 한도 초과: 항목 수 1000개)"},
      {"one file over its cap", ZipBuilder().add("app.exe", "new").add("big.exe", std::string(1001, 'x')).build(),
       1000, "교체된 파일 없음 (실패: big.exe: 압축 한도 초과: 파일 크기 1000바이트)"},
  };
  const auto before = tree_snapshot(tmp.path());
  for (const auto& c : cases) {
    // The options outlive the row, so the cap is set anew each time.
    options.limits.max_entry = c.max_entry;
    server.publish("0.3.0", c.archive);
    UpdateOutcome out = apply();
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(out.exit_code(), 0) << c.what;
    EXPECT_EQ(tree_snapshot(tmp.path()), before) << c.what;
  }
  EXPECT_FALSE(fs::exists(version_file()));
}

// New copies are staged beside the programs before any swap. a.exe comes before the blocked file,
// so its staged copy must be removed again for the snapshots to match; b.exe.new is not the run's
// own and has to stay.
TEST_F(UpdateRun, AFileThatCannotBeWrittenLeavesEveryFileAsItWas) {
  write_file(app() / "a.exe", "old a");
  write_file(app() / "b.exe", "old b");
  // b.exe's new copy cannot be written: a folder with content holds its place.
  write_file(app() / "b.exe.new" / "inside", "x");
  server.publish("0.3.0", ZipBuilder().add("a.exe", "new a").add("b.exe", "new b").add("c.exe", "new c").build());
  const auto before = tree_snapshot(tmp.path());
  UpdateOutcome out = apply();
  EXPECT_EQ(out.message, "교체된 파일 없음 (실패: b.exe: File exists (os error 17))");
  EXPECT_EQ(out.exit_code(), 0);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);
  EXPECT_FALSE(fs::exists(version_file()));
}

// Both rows end with the same tree as before, but one is stopped ahead of the first swap and the
// other in the middle of swapping, where finished swaps have to be taken back.
TEST_F(UpdateRun, AFailedSwapUndoesTheFilesSwappedBeforeIt) {
  struct Case {
    const char* what;
    // The last part is a file, so that the folder above it is not empty and cannot simply be
    // removed or replaced.
    const char* blocked;  // a folder with content in this place
    std::string message;
  } cases[] = {
      // Found before the journal: the backup name is taken for good (the
      // clean-up removes no folder).
      {"backup name taken", "b.exe.old/inside", "교체된 파일 없음 (실패: b.exe: Is a directory (os error 21))"},
      // Found while swapping: a folder in the place of b.exe cannot be
      // linked to its backup, after a.exe and new.exe were swapped.
      {"program is a folder", "b.exe/inside", "교체된 파일 없음 (실패: b.exe: Operation not permitted (os error 1))"},
  };
  for (const auto& c : cases) {
    // Clears what the row before set up, including its blocking folder; write_file creates the
    // program folder again.
    fs::remove_all(app());
    write_file(app() / "a.exe", "old a");
    write_file(app() / c.blocked, "x");
    // In the second row b.exe is already the blocking folder, so no file can be written there.
    if (!fs::exists(app() / "b.exe")) write_file(app() / "b.exe", "old b");
    // b.exe comes last on purpose. By then a.exe has been swapped and must get its old content
    // back, while new.exe was not there before and must disappear.
    server.publish("0.3.0", ZipBuilder().add("a.exe", "new a").add("new.exe", "new").add("b.exe", "new b").build());
    // Taken inside the loop, as each row starts from a different tree.
    const auto before = tree_snapshot(tmp.path());
    UpdateOutcome out = apply();
    EXPECT_EQ(out.message, c.message) << c.what;
    EXPECT_EQ(tree_snapshot(tmp.path()), before) << c.what;
    EXPECT_FALSE(fs::exists(version_file())) << c.what;
  }
}

// The first run writes 0.3.0 to version.txt, and the second takes that as its current version in
// place of the built-in 0.2.1, so the same manifest is no longer newer.
TEST_F(UpdateRun, AnAppliedVersionIsNotAppliedAgain) {
  write_file(app() / "app.exe", "old");
  server.publish("0.3.0", ZipBuilder().add("app.exe", "new").build());
  // The rest means nothing unless this run really applied the update.
  ASSERT_TRUE(apply().updated);
  UpdateOutcome again = apply();
  EXPECT_EQ(again.result_line(), "[updater] current=0.3.0 latest=0.3.0 updated=false — 이미 최신 버전입니다");
  // Counts both runs together: one download by the first, none by the second.
  EXPECT_EQ(server.archive_requests(), 1u);
  // The backup of the first run is gone after the second.
  EXPECT_FALSE(fs::exists(app() / "app.exe.old"));

  // A version.txt that is lower, or not a version line, does not count.
  for (const char* recorded : {"0.1.0", "9.9.9\n", ""}) {
    // "9.9.9" would be higher than the built-in version, so it is the line feed after it that
    // keeps it from counting.
    write_file(version_file(), recorded);
    EXPECT_EQ(current_version(options.data_dir), "0.2.1") << recorded;
  }
  // Higher than 0.2.1, and returned as it was written, prefix included, not as a normalised
  // triple.
  write_file(version_file(), "v1.0");
  EXPECT_EQ(current_version(options.data_dir), "v1.0");
}

// The manifest may send the run to https or to its own server, but not to another plain http
// origin. Three ways of getting there are tried: the archive address itself, a redirect of the
// archive and a redirect of the manifest.
TEST_F(UpdateRun, TheArchiveComesOverHttpsOrFromTheManifestsServer) {
  write_file(app() / "app.exe", "old");
  const std::string archive = ZipBuilder().add("app.exe", "new").build();
  // A second server is a second origin. It offers the right archive with the right digest, so only
  // the origin rule can make these runs fail.
  lumivista::test::FakeHttpServer other;
  other.on("GET", "/u.zip", Reply::text(200, archive));
  // Another http origin named directly, or reached through a redirect.
  server.set_manifest(Reply::json(
      200, lumivista::test::FakeUpdateServer::manifest_json("0.3.0", other.url("/u.zip"), digest::sha256_hex(archive))));
  EXPECT_EQ(apply().message, "다운로드 실패: builder error for url (" + other.url("/u.zip") + ")");
  // Refused when the request was being built, before anything was sent.
  EXPECT_EQ(other.request_count(), 0u);

  server.set_manifest(Reply::json(
      200, lumivista::test::FakeUpdateServer::manifest_json("0.3.0", server.archive_url(), digest::sha256_hex(archive))));
  server.set_archive(Reply::redirect(302, other.url("/u.zip")));
  // The message names the address first asked for, not the one the redirect points to.
  EXPECT_EQ(apply().message, "다운로드 실패: error following redirect for url (" + server.archive_url() + ")");
  EXPECT_EQ(read_file(app() / "app.exe"), "old");

  // Nor is the manifest taken from another http origin: the redirect is
  // refused before anything is asked of it.
  other.on("GET", "/latest.json",
           Reply::json(200, lumivista::test::FakeUpdateServer::manifest_json("0.3.0", other.url("/u.zip"),
                                                                             digest::sha256_hex(archive))));
  server.set_manifest(Reply::redirect(301, other.url("/latest.json")));
  UpdateOutcome moved = apply();
  EXPECT_EQ(moved.message, "매니페스트 조회 실패: error following redirect for url (" + server.manifest_url() + ")");
  // The manifest was never read, so there is no latest version to report.
  EXPECT_EQ(moved.latest, "");
  // Still none after all three attempts, so the refused redirects were not followed even for a
  // first request.
  EXPECT_EQ(other.request_count(), 0u);

  // A redirect within the same server is followed.
  server.publish("0.3.0", archive);
  server.http().on("GET", "/elsewhere.zip", Reply::text(200, archive));
  // A relative target is resolved against the server that sent it and so stays on the same origin.
  server.set_archive(Reply::redirect(302, "/elsewhere.zip"));
  EXPECT_TRUE(apply().updated);
}

// https is allowed to any host, plain http only to the scheme, host and port the manifest came
// from. Port 8081 is therefore refused for a manifest from port 8080, though the host is the same.
TEST(ReleaseRedirects, StayOnTheManifestsOriginOrGoToHttps) {
  struct Case {
    const char* manifest;
    const char* to;
    bool allowed;
  } cases[] = {
      {"http://10.0.0.5:8080/lumivista/latest.json", "http://10.0.0.5:8080/other/update.zip", true},
      {"http://10.0.0.5:8080/lumivista/latest.json", "https://cdn.example/update.zip", true},
      {"http://10.0.0.5:8080/lumivista/latest.json", "http://10.0.0.5:8081/update.zip", false},
      {"http://10.0.0.5:8080/lumivista/latest.json", "http://cdn.example/update.zip", false},
      {"https://central.example/lumivista/latest.json", "https://central.example/u.zip", true},
      {"https://central.example/lumivista/latest.json", "https://cdn.example/u.zip", true},
      // Plain http after https, even to the same host.
      {"https://central.example/lumivista/latest.json", "http://central.example/u.zip", false},
      {"https://central.example/lumivista/latest.json", "http://cdn.example/u.zip", false},
  };
  for (const auto& c : cases) {
    auto manifest = url::parse(c.manifest);
    auto to = url::parse(c.to);
    // Both results are dereferenced below, so an address that does not parse has to end the test
    // here.
    ASSERT_TRUE(manifest && to) << c.to;
    // What a release follows is both the client's rule and its own.
    bool allowed = http::redirect_permitted(*manifest, *to) && release_redirect_allowed(*manifest, *to);
    EXPECT_EQ(allowed, c.allowed) << c.manifest << " -> " << c.to;
  }
}

// The built-in address stands in whenever the file gives no usable string: key missing, value of
// another type, text that is no TOML, or no file. A byte order mark at the start does not hinder
// reading.
TEST(ManifestAddress, ComesFromTheCentralBaseUrlOfConfigToml) {
  lumivista::test::TempDir dir;
  ASSERT_FALSE(fs::exists("config.toml"));  // the working folder's would be read first
  struct Case {
    const char* file;  // nullptr: no config.toml
    const char* base;
  } cases[] = {
      {"[central]\nbase_url = \"https://c.example\"\n[other]\nx = 1\n", "https://c.example"},
      {"\xEF\xBB\xBF[central]\nbase_url = \"http://127.0.0.1:8\"\n", "http://127.0.0.1:8"},
      {"[central]\nother = \"x\"\n", "https://central.lumivista.example"},
      {"[central]\nbase_url = 5\n", "https://central.lumivista.example"},
      {"not toml at all [", "https://central.lumivista.example"},
      {nullptr, "https://central.lumivista.example"},
  };
  for (const auto& c : cases) {
    // Without this the row that has no file would still find the one from the row before. Removing
    // a file that is not there is no error, which the first row needs.
    fs::remove(dir / "config.toml");
    if (c.file) write_file(dir / "config.toml", c.file);
    EXPECT_EQ(central_base_url(dir.path()), c.base) << (c.file ? c.file : "none");
  }
  // A base address with or without a closing slash gives the same result, with no double slash.
  EXPECT_EQ(manifest_url_for("https://c.example/"), "https://c.example/lumivista/latest.json");
  EXPECT_EQ(manifest_url_for("https://c.example"), "https://c.example/lumivista/latest.json");
}

// An unset variable and one that is not valid UTF-8 are treated alike: the byte 0xFF occurs
// nowhere in UTF-8, so "/srv/\xff" falls back to the working folder.
TEST(VersionFolder, IsInProgramDataOrElseBelowTheWorkingFolder) {
  struct Case {
    const char* program_data;  // nullptr: unset
    fs::path want;
  } cases[] = {
      {"/srv/pd", fs::path("/srv/pd") / "LumiVista"},
      {nullptr, fs::path(".") / "LumiVista"},
      {"/srv/\xff", fs::path(".") / "LumiVista"},  // not UTF-8
  };
  for (const auto& c : cases) {
    // Needs its name to live until the end of the row; an unnamed object would be gone before
    // version_folder is called.
    lumivista::test::ScopedEnv env("ProgramData", c.program_data);
    EXPECT_EQ(version_folder(), c.want) << (c.program_data ? c.program_data : "unset");
  }
}

}  // namespace
}  // namespace lumivista::updater
