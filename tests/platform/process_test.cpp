// The process runner, the waited child, detached start and the process table,
// against real children (/bin/sh with fixed script texts, copies of /bin/sleep and /bin/cat).
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// The shell takes the word after the script as $0. The closing "sh" fills that place, so arguments
// a caller adds later start at $1 and "$@" holds just those.
Command sh(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script)).arg("sh");
  return c;
}

// Waits (briefly, polling) until `pred` holds.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so that a condition met during the final sleep still counts,
  // and one is made even with a limit of zero.
  return pred();
}

// A copy under a name of its own lets a test look for that name in the process table or on PATH
// without meeting the system's program.
fs::path copy_program(const TempDir& dir, const char* from, const std::string& name) {
  fs::path to = dir / name;
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

TEST(ProcessRun, PassesEachArgumentWholeAndSeparatesTheStreams) {
  // printf repeats its format for each argument, so every argument ends up on its own line and the
  // empty one leaves an empty line. The last argument is full of shell characters and must come
  // back unchanged, which fails if the runner joins the arguments into a command line.
  auto cmd = sh("printf '%s\\n' \"$@\"; printf 'to-err' >&2; exit 3");
  cmd.arg("a name with spaces").arg("").arg("한글 프린터").arg("$HOME;*'\"");
  auto out = run(cmd);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_bytes, "a name with spaces\n\n한글 프린터\n$HOME;*'\"\n");
  EXPECT_EQ(out->stderr_bytes, "to-err");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->status.code_text(), "Some(3)");
}

// A child has either an exit code or a signal. When the shell kills itself the code is empty, its
// text is "None", and success is false because an empty optional does not equal 0.
TEST(ProcessRun, ExitStatusForms) {
  struct Case {
    const char* script;
    std::optional<int> code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, "Some(0)"},
      {"exit 1", 1, 0, "Some(1)"},
      {"exit 255", 255, 0, "Some(255)"},
      {"kill -9 $$", std::nullopt, SIGKILL, "None"},
      {"kill -15 $$", std::nullopt, SIGTERM, "None"},
  };
  for (const auto& c : cases) {
    auto out = run(sh(c.script));
    ASSERT_TRUE(out) << c.script;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.code_text(), c.text) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
  }
}

TEST(ProcessRun, ChattyChildOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds, on standard error first: reading one stream
  // to its end before the other would hang here.
  auto out = run(sh("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; head -c 5 /dev/zero >&2"), 20s);
  ASSERT_TRUE(out) << out.error().full();
  // 1000000 bytes come first and 5 more after all of standard output, so 1000005 also shows that
  // standard error is still read after the other stream has been busy.
  EXPECT_EQ(out->stderr_bytes.size(), 1000005u);
  EXPECT_EQ(out->stdout_bytes.size(), 700000u);
  EXPECT_TRUE(out->status.success());
}

TEST(ProcessRun, StandardInputIsEmpty) {
  // cat ends only at the end of its input. If the child inherited a terminal or an open pipe it
  // would wait there, and the 10 s limit turns that into a failure.
  auto out = run(sh("cat; echo done"), 10s);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_bytes, "done\n");
}

TEST(ProcessRun, WorkingFolderAndEnvironmentAdditions) {
  TempDir dir;
  ScopedEnv base("LV_PROC_KEPT", "kept");
  ScopedEnv over("LV_PROC_OVER", "old");
  auto cmd = sh("pwd; printf '%s|%s|%s\\n' \"$LV_PROC_KEPT\" \"$LV_PROC_OVER\" \"$LV_PROC_NEW\"");
  cmd.working_dir = dir.path();
  cmd.set_env("LV_PROC_OVER", "new").set_env("LV_PROC_NEW", "값");
  auto out = run(cmd);
  ASSERT_TRUE(out) << out.error().full();
  // The expected folder is made canonical because the temporary folder may be reached through a
  // link, which pwd would show resolved. The second line covers a variable inherited, one replaced
  // and one added.
  EXPECT_EQ(out->stdout_bytes, fs::canonical(dir.path()).string() + "\nkept|new|값\n");

  cmd.working_dir = dir / "missing";
  auto bad = run(cmd);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("missing"), std::string::npos);
}

TEST(ProcessRun, ProgramsAreFoundOnPathAndAMissingOneFailsToStart) {
  TempDir first, second;
  // A same-named file that is not executable is passed over.
  test::write_file(first / "lv-tool", "not a program");
  fs::permissions(first / "lv-tool", fs::perms::owner_read | fs::perms::owner_write);
  copy_program(second, "/bin/true", "lv-tool");
  // The folder with the file that cannot be executed comes first, so a search that stops at the
  // first matching name would pick the wrong one.
  std::string path = first.path().string() + ":" + second.path().string();
  ScopedEnv env("PATH", path.c_str());

  auto found = find_program("lv-tool");
  ASSERT_TRUE(found) << found.error().full();
  EXPECT_EQ(*found, second / "lv-tool");
  auto out = run(Command("lv-tool"));
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->status.success());

  for (const char* missing : {"lv-no-such-program.exe", "powershell.exe"}) {
    auto r = run(Command(missing));
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().to_string(), "program not found");
  }
  // A name with a slash is a path and not searched for on PATH. Only the failure is checked here,
  // not its wording.
  auto by_path = run(Command((first / "absent").string()));
  EXPECT_FALSE(by_path);
}

TEST(ProcessRun, TimeLimitKillsAHungChild) {
  TempDir dir;
  // exec puts sleep in the shell's place, so the process killed at the limit is the sleep itself.
  // Without it the sleep would be a grandchild that could live on and hold the output streams
  // open.
  auto cmd = sh("echo started; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto out = run(cmd, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().to_string().find("killed"), std::string::npos) << out.error().to_string();
  EXPECT_NE(out.error().to_string().find("200 ms"), std::string::npos) << out.error().to_string();
  // 5 s leaves room for a slow machine and is still far below the 30 s the child would take if it
  // were not killed.
  EXPECT_LT(took, 5s);

  // A child that closes its streams but keeps running is also ended.
  auto quiet = run(sh("exec >/dev/null 2>&1; exec sleep 30"), 200ms);
  EXPECT_FALSE(quiet);
}

TEST(ProcessRun, ChildThatEndedWhileAGrandchildHoldsTheStreamsStillGivesItsOutput) {
  // The shell ends right after echo, but the sleep in the background keeps standard output open
  // for 3 s, well past the 300 ms limit. The child's own end decides the result, so this is a
  // success with the output read so far and not a time-out.
  auto out = run(sh("sleep 3 & echo hi"), 300ms);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->stdout_bytes, "hi\n");
  EXPECT_TRUE(out->status.success());
}

TEST(ProcessChild, WaitWithALimitGivesUpInTimeThenSeesTheKill) {
  TempDir dir;
  Command cmd = sh("pwd -P > where; exec sleep 30");
  cmd.working_dir = dir.path();
  auto child = Child::start(cmd);
  ASSERT_TRUE(child) << child.error().full();
  std::string where;
  // The file may not exist yet, or may be created but still empty, so the poll goes on until a
  // whole first line can be read. From then on the script is known to be running.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(dir / "where");
    return std::getline(in, where) && !where.empty();
  }));
  EXPECT_EQ(fs::path(where), fs::canonical(dir.path()));
  auto start = std::chrono::steady_clock::now();
  // The result has two layers: the outer one says whether waiting worked, the inner one whether
  // the child ended. Running out of time is therefore not an error but false, and leaves the exit
  // status empty.
  auto ended = (*child)->wait_for(100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << ended.error().full();
  EXPECT_FALSE(*ended);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE((*child)->exit_status());

  (*child)->terminate();
  ended = (*child)->wait_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  ASSERT_TRUE((*child)->exit_status());
  EXPECT_FALSE((*child)->exit_status()->code);
  // SIGKILL cannot be caught or ignored, so terminate does not depend on the child's cooperation,
  // and the status then has a signal and no code.
  EXPECT_EQ((*child)->exit_status()->signal, SIGKILL);
}

TEST(ProcessDetached, NewSessionNullStreamsReapedAfterKillByImageName) {
  TempDir dir;
  // The process id in the name keeps test runs side by side apart. This matters because the kill
  // below goes by name and would also end another run's child.
  std::string image = fmt::format("lv-proc-test-{}.exe", ::getpid());
  fs::path program = copy_program(dir, "/bin/sleep", image);
  Command cmd(program.string());
  cmd.arg("30");
  auto pid = spawn_detached(cmd);
  ASSERT_TRUE(pid) << pid.error().full();

  // Polled for, since the new name shows only once the child has changed over to the program.
  ASSERT_TRUE(eventually([&] { return is_running(image); }));
  EXPECT_EQ(find_processes(image), std::vector<pid_t>{*pid});
  // A session's id is the process id of its leader, so equality means that the child leads a
  // session of its own and is cut off from this test's terminal.
  EXPECT_EQ(::getsid(*pid), *pid);
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", *pid, fd)), "/dev/null") << fd;
  }
  EXPECT_FALSE(is_running(image.substr(0, image.size() - 1)));  // exact names only

  auto killed = kill_by_image_name(image);
  ASSERT_TRUE(killed) << killed.error().full();
  EXPECT_EQ(*killed, 1u);
  // Gone from the table, and reaped: a zombie would keep its /proc entry.
  EXPECT_TRUE(eventually([&] { return !is_running(image) && !fs::exists(fmt::format("/proc/{}", *pid)); }));

  // Finding nothing to kill is a success with a count of 0, not an error.
  auto none = kill_by_image_name(image);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(ProcessDetached, MissingProgramFailsToStart) {
  auto r = spawn_detached(Command("lv-no-such-program.exe"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "program not found");
}

TEST(ProcessTable, ImageNameFromCmdlineOrExeLink) {
  using namespace std::string_view_literals;
  // The fields are string views so that the NUL bytes inside a command line count; a plain C
  // string would end at the first one. A lone NUL is an empty argv[0] and falls back to the link,
  // just as an empty command line does.
  struct Case {
    std::string_view cmdline, exe, expected;
  } cases[] = {
      {"/opt/lv/lumivista-printer.exe\0--flag\0"sv, ""sv, "lumivista-printer.exe"sv},
      {"lumivista-fetcher.exe\0"sv, "/opt/lv/other"sv, "lumivista-fetcher.exe"sv},
      {"./rel/name.exe"sv, ""sv, "name.exe"sv},
      // argv[0] wins over a link that followed a rename.
      {"/opt/lv/lumivista-display.exe\0"sv, "/opt/lv/lumivista-display.exe.old"sv, "lumivista-display.exe"sv},
      {"\0"sv, "/opt/lv/lumivista-printer.exe (deleted)"sv, "lumivista-printer.exe"sv},
      {""sv, "/usr/bin/cat"sv, "cat"sv},
      {""sv, ""sv, ""sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_name_from(c.cmdline, c.exe), c.expected) << c.exe;
  }
}

TEST(ProcessTable, EmptyArgvFallsBackToTheExeLinkWithoutDeletedSuffix) {
  TempDir dir;
  std::string image = fmt::format("lv-cat-test-{}.exe", ::getpid());
  fs::path program = copy_program(dir, "/bin/cat", image);
  int in[2];
  // The pipe keeps cat alive: it waits for input until the last write end is closed, which gives
  // the test time to look it up.
  ASSERT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must not keep its own copy of the write end, or cat would never see the end of its
  // input and the waitpid below would hang.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  // With no argv[0] there is no name in the command line, which leaves the exe link as the only
  // source.
  char* argv[] = {nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  // Removed only after the spawn, which needs the file. The running program is unaffected, and its
  // name must still be found without the added suffix.
  fs::remove(program);  // the link now reads "... (deleted)"

  EXPECT_TRUE(eventually([&] {
    auto pids = find_processes(image);
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }));
  ::close(in[1]);  // cat sees the end of its input and ends
  // Waiting comes after the write end is closed; the other way round, cat and the test would wait
  // for each other.
  int st = 0;
  ::waitpid(pid, &st, 0);
}

}  // namespace
}  // namespace lumivista::platform
