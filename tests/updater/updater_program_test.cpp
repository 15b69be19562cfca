// lumivista-updater.exe itself, installed in a temp folder beside a running
// old display program, against the loopback update server: a check run, a
// wrong digest, a file that cannot be written, the update, and the run after.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>

#include "common/digest.hpp"
#include "fakes/fake_update_server.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/tree_snapshot.hpp"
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

// Runs the real updater as a child process inside a temp tree and judges it by its output line,
// its exit code and the files it leaves. The fixture lays out an install folder holding the
// updater and a stub under the display program's name, and a work folder whose config points at
// the in-process server. A test publishes a release or sets a reply first, then calls run or
// run_with. Where nothing may change, a tree snapshot from before the run is compared with one
// from after it.
class UpdaterProgram : public ::testing::Test {
 protected:
  UpdaterProgram() {
    fs::create_directories(install);
    fs::create_directories(work);
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-updater.exe", install / "lumivista-updater.exe");
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-test-stub", install / "lumivista-display.exe");
    write_file(install / "lumivista-display.exe.stub", "600000 0");
    // The working folder's config.toml is read first; the one beside the
    // program names a server that is not there.
    write_file(work / "config.toml", "[central]\nbase_url = \"" + server.base_url() + "/\"\n");
    write_file(install / "config.toml", "[central]\nbase_url = \"http://127.0.0.1:9\"\n");
  }

  platform::Output run(bool check = false) { return run_with(check ? std::vector<std::string>{"--check"} : std::vector<std::string>{}); }

  // ProgramData is pointed into the temp tree, so version.txt lands there too. A run that cannot
  // be started or outlasts 60 seconds is recorded as a failure, and an empty Output is returned so
  // that the test can go on.
  platform::Output run_with(const std::vector<std::string>& args) {
    platform::Command cmd((install / "lumivista-updater.exe").string());
    for (const auto& a : args) cmd.arg(a);
    cmd.working_dir = work;
    cmd.set_env("ProgramData", (tmp / "pd").string());
    auto out = platform::run(cmd, 60s);
    EXPECT_TRUE(out.has_value()) << out.error().full();
    return out.value_or(platform::Output{});
  }

  // Must stay the first member: install and work are built from it, and it is destroyed after them
  // and the server.
  lumivista::test::TempDir tmp{"lv-updater"};
  fs::path install = tmp / "install";
  fs::path work = tmp / "work";
  lumivista::test::FakeUpdateServer server;
};

TEST_F(UpdaterProgram, UpdatesItsFolderWhileTheOldDisplayKeepsRunning) {
  const std::string old_display = read_file(install / "lumivista-display.exe");
  const std::string updater_bytes = read_file(install / "lumivista-updater.exe");
  lumivista::test::ChildProcess display({(install / "lumivista-display.exe").string()}, {}, install,
                                        tmp / "display.out");
  ASSERT_TRUE(display.started());
  // The .calls file has to be there before the snapshot below is taken. If it appeared later, the
  // comparisons would blame the updater for it.
  ASSERT_TRUE(lumivista::test::eventually([&] { return fs::exists(install / "lumivista-display.exe.calls"); }, 5s));

  // A name of this run's own at the root, so that no file there from
  // anything else counts.
  const std::string at_root = tmp.path().filename().string() + "-evil.exe";
  // Three names count as program files and make up the "3개" of the applied run. "bin\\helper.dll"
  // lands as plain helper.dll, so a backslash separates folders and the folder part is dropped.
  // The four names that point elsewhere and readme.txt must leave no file.
  const std::string archive = lumivista::test::ZipBuilder()
                                  .add("lumivista-display.exe", "new display program")
                                  .add("bin\\helper.dll", "new helper")
                                  .add("lumivista-updater.exe", updater_bytes)
                                  .add("../evil.exe", "x")
                                  .add("/" + at_root, "x")
                                  .add("C:evil.exe", "x")
                                  .add("a/../../evil.exe", "x")
                                  .add("readme.txt", "x")
                                  .build();
  server.publish("0.3.0", archive, "새 기능");
  auto before = tree_snapshot(tmp.path());

  // A check run reports and changes nothing.
  platform::Output check = run(true);
  EXPECT_EQ(check.stdout_bytes,
            "[updater] current=0.2.1 latest=0.3.0 updated=false — 업데이트 가능: 0.2.1 → 0.3.0 (새 기능)\n");
  EXPECT_EQ(check.status.code, 0);
  // A check run reads the manifest only; the archive is not fetched.
  EXPECT_EQ(server.archive_requests(), 0u);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);

  // A wrong digest leaves every byte as it was.
  server.set_manifest(Reply::json(200, lumivista::test::FakeUpdateServer::manifest_json(
                                           "0.3.0", server.archive_url(), digest::sha256_hex("other"))));
  platform::Output wrong = run();
  EXPECT_EQ(wrong.stdout_bytes,
            "[updater] current=0.2.1 latest=0.3.0 updated=false — sha256 불일치 — 손상 의심, 적용 취소\n");
  EXPECT_EQ(wrong.status.code, 0);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);

  // One new copy that cannot be written: every file stays as it was.
  server.publish("0.3.0", archive, "새 기능");
  // A new copy is first written as its name plus ".new". A folder of that name makes this fail
  // with EEXIST, error 17, whatever rights the test runs with. The other two programs could be
  // staged, so the equal snapshot also shows that their copies were taken away again.
  write_file(install / "helper.dll.new" / "inside", "x");
  before = tree_snapshot(tmp.path());
  platform::Output blocked = run();
  EXPECT_EQ(blocked.stdout_bytes,
            "[updater] current=0.2.1 latest=0.3.0 updated=false — 교체된 파일 없음 (실패: helper.dll: File exists "
            "(os error 17))\n");
  EXPECT_EQ(blocked.status.code, 0);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);
  fs::remove_all(install / "helper.dll.new");

  platform::Output applied = run();
  EXPECT_EQ(applied.stdout_bytes,
            "[updater] current=0.2.1 latest=0.3.0 updated=true — 업데이트 적용 완료: 0.2.1 → 0.3.0 (3개 교체)\n");
  EXPECT_EQ(applied.stderr_bytes, "");
  // Exit code 10 tells the caller that files were replaced. The check run, both refused updates
  // and the run with nothing newer end with 0.
  EXPECT_EQ(applied.status.code, 10);
  EXPECT_EQ(read_file(install / "lumivista-display.exe.old"), old_display);
  // The archive holds the updater's own bytes, yet it is swapped and backed up like the others.
  EXPECT_EQ(read_file(install / "lumivista-updater.exe.old"), updater_bytes);
  EXPECT_EQ(read_file(install / "lumivista-display.exe"), "new display program");
  EXPECT_EQ(read_file(install / "helper.dll"), "new helper");
  EXPECT_EQ(read_file(install / "lumivista-updater.exe"), updater_bytes);
  for (const char* f : {"lumivista-display.exe", "helper.dll", "lumivista-updater.exe"}) {
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be 0755
    // exactly. helper.dll had no old file to take a mode from.
    struct stat st{};
    ASSERT_EQ(::stat((install / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
  }
  EXPECT_FALSE(lumivista::test::found_below(tmp.path(), "evil.exe"));
  EXPECT_FALSE(fs::exists(fs::path("/") / at_root));
  EXPECT_FALSE(lumivista::test::found_below(tmp.path(), at_root));
  EXPECT_FALSE(fs::exists(install / "readme.txt"));
  EXPECT_EQ(read_file(tmp / "pd" / "LumiVista" / "version.txt"), "0.3.0");
  // The old display runs on from its backup.
  EXPECT_EQ(display.wait(0ms), std::nullopt);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child not yet
  // waited for would pass too, which is why wait is asked first.
  EXPECT_EQ(::kill(display.pid(), 0), 0);

  // The next run finds nothing newer, downloads nothing and removes the backups.
  size_t downloads = server.archive_requests();
  platform::Output again = run();
  // The updater's bytes are the same as when it reported 0.2.1, so the 0.3.0 comes from what the
  // applied run left on disk.
  EXPECT_EQ(again.stdout_bytes, "[updater] current=0.3.0 latest=0.3.0 updated=false — 이미 최신 버전입니다\n");
  EXPECT_EQ(again.status.code, 0);
  EXPECT_EQ(server.archive_requests(), downloads);
  EXPECT_FALSE(fs::exists(install / "lumivista-display.exe.old"));
  EXPECT_FALSE(fs::exists(install / "lumivista-updater.exe.old"));
  EXPECT_EQ(display.wait(0ms), std::nullopt);
}

// A newer release is on offer, so a run that overlooked the flag would have something to do. The
// third case puts -h behind --check: help wins in either place.
TEST_F(UpdaterProgram, HelpIsAnsweredBeforeAnythingIsTouched) {
  server.publish("0.3.0", lumivista::test::ZipBuilder().add("lumivista-display.exe", "new").build());
  const auto before = tree_snapshot(tmp.path());
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--check", "-h"}}) {
    platform::Output out = run_with(args);
    EXPECT_EQ(out.stdout_bytes, kUsage) << args[0];
    EXPECT_EQ(out.status.code, 0) << args[0];
  }
  EXPECT_EQ(server.http().request_count(), 0u);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);
  EXPECT_FALSE(fs::exists(install / "lumivista-updater.lock"));
}

TEST_F(UpdaterProgram, ASecondRunWaitsForTheFirst) {
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> answers;
  // The first manifest request is answered slowly: a second run that did not
  // wait would ask while it is still being answered.
  server.http().on("GET", "/lumivista/latest.json", [&](const lumivista::test::RecordedRequest&) {
    // Read before taking the mutex, so that waiting for it cannot make an overlapping request look
    // like a later one.
    auto begin = std::chrono::steady_clock::now();
    bool first;
    {
      std::lock_guard l(m);
      first = answers.empty();
      answers.emplace_back(begin, begin);
    }
    if (first) std::this_thread::sleep_for(1500ms);
    std::lock_guard l(m);
    // Found by index, since the vector may have moved its elements while the first answer slept.
    answers[first ? 0 : 1].second = std::chrono::steady_clock::now();
    return Reply::json(200, R"({"version":"0.2.1","zip_url":"z"})");
  });
  auto start = [&](const char* name) {
    return std::make_unique<lumivista::test::ChildProcess>(
        std::vector<std::string>{(install / "lumivista-updater.exe").string(), "--check"},
        std::vector<std::pair<std::string, std::string>>{{"ProgramData", (tmp / "pd").string()}}, work, tmp / name);
  };
  auto first = start("first.out");
  // Starting the second run only now settles which of the two is first.
  ASSERT_TRUE(server.http().wait_for_requests(1, 30s));
  auto second = start("second.out");
  EXPECT_EQ(first->wait(60s), 0);
  EXPECT_EQ(second->wait(60s), 0);
  for (auto* run : {first.get(), second.get()}) {
    EXPECT_EQ(run->output(), "[updater] current=0.2.1 latest=0.2.1 updated=false — 이미 최신 버전입니다\n");
  }
  std::lock_guard l(m);
  ASSERT_EQ(answers.size(), 2u);
  // A second run that did not wait would ask during the 1.5 seconds of the first answer, and its
  // begin would lie before that answer's end.
  EXPECT_GE(answers[1].first, answers[0].second);
}

TEST_F(UpdaterProgram, AnArchiveDeclaringHugeEntriesCostsNoTime) {
  // 300 program files that each claim 250 MiB, in an archive of some 27 KiB.
  lumivista::test::ZipBuilder zip;
  // Two entries claim 500 MiB together and a third brings it to 750, past the 512 MiB limit, so
  // the declared sizes alone are enough to refuse the archive.
  for (int i = 0; i < 300; ++i) zip.add(lumivista::test::ZipEntry(fmt::format("p{}.exe", i), "x").declaring_size(250u << 20));
  std::string archive = zip.build();
  EXPECT_LT(archive.size(), 40u << 10);
  server.publish("0.3.0", archive);
  run(true);  // the lock file, which every run takes, is there before the snapshot
  const auto before = tree_snapshot(tmp.path());
  // RUSAGE_CHILDREN sums the children already waited for, so the difference between the two
  // readings is the cost of this one run.
  struct rusage start{}, end{};
  ::getrusage(RUSAGE_CHILDREN, &start);
  platform::Output out = run();
  ::getrusage(RUSAGE_CHILDREN, &end);
  auto cpu = [](const struct rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  EXPECT_EQ(out.stdout_bytes, "[updater] current=0.2.1 latest=0.3.0 updated=false — 교체된 파일 없음 (실패: 압축 한도 "
                              "초과: 해제 크기 합계 512 MiB)\n");
  EXPECT_EQ(out.status.code, 0);
  // CPU time is measured, not elapsed time, so a busy machine does not fail the test.
  EXPECT_LT(cpu(end) - cpu(start), 1s);
  EXPECT_EQ(tree_snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace lumivista::updater
