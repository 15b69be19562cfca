// lumivista-updater.exe cut by SIGKILL, as a power cut would end it, at every
// call that changes its program folder or version.txt (a preloaded shim
// counts them and kills at the n-th), for a four-file release. After each
// cut every program name is there with an old or a new content, and the run
// of the next boot leaves the folder wholly new while the release is still
// offered, wholly old or wholly new once it is withdrawn, with version.txt
// agreeing and nothing staged left behind.
#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_update_server.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "updater/zip_builder.hpp"

namespace lumivista::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::write_file;

const fs::path kShim = fs::path(LUMIVISTA_BIN_DIR) / "lumivista-kill-at-step.so";

using Release = std::map<std::string, std::string>;

Release release(const std::string& version, const std::string& updater) {
  return {
      {"lumivista-updater.exe", updater},
      {"lumivista-display.exe", "#!/bin/sh\necho display " + version + "\n"},
      {"start.bat", "#!/bin/sh\necho start " + version + "\n"},
      {"lumivista-core.dll", "core library " + version + "\n"},
  };
}

class UpdaterCut : public ::testing::Test {
 protected:
  UpdaterCut() {
    std::string updater = read_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-updater.exe");
    old_ = release("0.2.1", updater);
    // Bytes after the program do not change what it does, only who it is.
    new_ = release("0.3.0", updater + "\nrelease 0.3.0\n");
    lumivista::test::ZipBuilder zip;
    for (const auto& [name, data] : new_) zip.add("bin/" + name, data);
    offered_.publish("0.3.0", zip.build());
    withdrawn_.publish("0.2.1", zip.build());
    for (auto [dir, server] : {std::pair{offered_work(), &offered_}, std::pair{withdrawn_work(), &withdrawn_}}) {
      fs::create_directories(dir);
      write_file(dir / "config.toml", "[central]\nbase_url = \"" + server->base_url() + "\"\n");
    }
  }

  fs::path offered_work() const { return tmp_ / "offered"; }
  fs::path withdrawn_work() const { return tmp_ / "withdrawn"; }

  // A kiosk with the old release: its program folder and its data folder.
  fs::path install(const std::string& name) const {
    fs::path root = tmp_ / name;
    fs::remove_all(root);
    fs::create_directories(root / "app");
    fs::create_directories(root / "pd");
    for (const auto& [file, data] : old_) {
      write_file(root / "app" / file, data);
      fs::permissions(root / "app" / file, fs::perms(0755));
    }
    return root;
  }

  platform::Output run(const fs::path& root, const fs::path& work, long kill_at = 0) const {
    platform::Command cmd((root / "app" / "lumivista-updater.exe").string());
    cmd.working_dir = work;
    cmd.set_env("ProgramData", (root / "pd").string());
    if (kill_at > 0) {
      cmd.set_env("LD_PRELOAD", kShim.string());
      cmd.set_env("LUMIVISTA_KILL_AT_STEP", std::to_string(kill_at));
      cmd.set_env("LUMIVISTA_KILL_FOLDERS",
                  fs::canonical(root / "app").string() + ":" + fs::canonical(root / "pd").string());
      // A sanitizer's runtime would otherwise refuse a library loaded before it.
      const char* asan = std::getenv("ASAN_OPTIONS");
      cmd.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    }
    auto out = platform::run(cmd, 60s);
    EXPECT_TRUE(out.has_value()) << out.error().full();
    return out.value_or(platform::Output{});
  }

  // "old", "new", or a description of what is wrong with the folder.
  std::string state_of(const fs::path& root) const {
    std::string seen;
    for (const auto& [file, data] : old_) {
      fs::path p = root / "app" / file;
      if (!fs::is_regular_file(p)) return file + " missing";
      std::string now = read_file(p);
      std::string which = now == data ? "old" : now == new_.at(file) ? "new" : "";
      if (which.empty()) return file + " torn";
      if (!seen.empty() && seen != which) return "mixed";
      seen = which;
    }
    return seen;
  }

  // Every program starts, and the scripts say the release their file is of.
  void expect_programs_start(const fs::path& root) const {
    for (const char* script : {"lumivista-display.exe", "start.bat"}) {
      std::string version = read_file(root / "app" / script) == old_.at(script) ? "0.2.1" : "0.3.0";
      auto out = platform::run(platform::Command((root / "app" / script).string()), 30s);
      ASSERT_TRUE(out.has_value()) << script << ": " << out.error().full();
      EXPECT_EQ(out->stdout_bytes, std::string(script == std::string("start.bat") ? "start " : "display ") +
                                       version + "\n");
    }
    auto help = platform::run(platform::Command((root / "app" / "lumivista-updater.exe").string()).arg("--help"), 30s);
    ASSERT_TRUE(help.has_value()) << help.error().full();
    EXPECT_EQ(help->status.code, 0);
  }

  std::string version_txt(const fs::path& root) const {
    fs::path p = root / "pd" / "LumiVista" / "version.txt";
    return fs::exists(p) ? read_file(p) : "(none)";
  }

  // Nothing of the run is left but the backups the next run removes.
  void expect_nothing_staged(const fs::path& root) const {
    for (const auto& e : fs::directory_iterator(root / "app")) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.ends_with(".new") || name.find("journal") != std::string::npos) << name;
    }
  }

  lumivista::test::TempDir tmp_{"lv-updater-cut"};
  Release old_, new_;
  lumivista::test::FakeUpdateServer offered_, withdrawn_;
};

TEST_F(UpdaterCut, EveryCutEndsInTheOldReleaseOrTheNewOneWhole) {
  ASSERT_TRUE(fs::exists(kShim));
  long steps = 0;
  std::map<std::string, int> withdrawn_outcomes;
  for (long n = 1; n < 400; ++n) {
    SCOPED_TRACE("cut before step " + std::to_string(n));
    fs::path root = install("cut");
    platform::Output cut = run(root, offered_work(), n);
    if (cut.status.code) {
      // The run had fewer steps than n: it went through whole.
      EXPECT_EQ(cut.status.code, 10) << cut.stdout_bytes;
      EXPECT_EQ(state_of(root), "new");
      steps = n - 1;
      break;
    }
    ASSERT_EQ(cut.status.signal, SIGKILL) << cut.stdout_bytes << cut.stderr_bytes;
    std::string after_cut = state_of(root);
    ASSERT_TRUE(after_cut == "old" || after_cut == "new" || after_cut == "mixed") << after_cut;
    expect_programs_start(root);
    fs::path copy = tmp_ / "cut-withdrawn";
    fs::remove_all(copy);
    fs::copy(root, copy, fs::copy_options::recursive);

    // The next boot, with the release still offered.
    platform::Output next = run(root, offered_work());
    EXPECT_TRUE(next.status.code == 0 || next.status.code == 10) << next.stdout_bytes;
    EXPECT_EQ(state_of(root), "new") << next.stdout_bytes;
    EXPECT_EQ(version_txt(root), "0.3.0");
    expect_nothing_staged(root);
    expect_programs_start(root);

    // The next boot, with the release withdrawn.
    platform::Output back = run(copy, withdrawn_work());
    EXPECT_EQ(back.status.code, 0) << back.stdout_bytes;
    std::string outcome = state_of(copy);
    ++withdrawn_outcomes[outcome];
    if (outcome == "new") {
      EXPECT_EQ(version_txt(copy), "0.3.0");
    } else {
      EXPECT_EQ(outcome, "old");
      EXPECT_EQ(version_txt(copy), "(none)");
    }
    expect_programs_start(copy);
    expect_nothing_staged(copy);
  }
  // Four files staged, a journal, four swaps and a version file: the shim
  // saw them all, and cuts landed on both sides of the journal.
  EXPECT_GT(steps, 25);
  EXPECT_GT(withdrawn_outcomes["old"], 0);
  EXPECT_GT(withdrawn_outcomes["new"], 0);
}

}  // namespace
}  // namespace lumivista::updater
