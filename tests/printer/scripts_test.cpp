// The built-in print scripts, their once-written slots, the private temporary
// folder, and the exact command lines seen by a recording powershell.exe.
#include "printer/scripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Checks the built-in print scripts and everything between them and a started process. The texts
// are compared first, then the private folder they are written to, then the slots that remember a
// written path, and finally the commands and picture files built on top. Most tests point TMPDIR
// at a folder of their own. The slots are shared by the whole process, so the fixture resets them
// around each of its tests. A small shell script named powershell.exe records the arguments that
// really reach a child process.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  // lstat reports on a link itself and not on its target, so a link in place of the file would not
  // pass for it.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits together with the set-id and sticky bits, and drops the file type,
  // so results compare directly with values such as 0700.
  return st.st_mode & 07777;
}

class ScriptsTest : public ::testing::Test {
 protected:
  // Reset on both sides: before, so that a path left by other tests is not reused, and after, so
  // that no later test gets a path into a removed folder.
  void SetUp() override { reset_print_script_slots_for_tests(); }
  void TearDown() override { reset_print_script_slots_for_tests(); }

  // A temporary folder that cannot hold a folder: its "parent" is a file.
  std::string broken_tmp() {
    // Going below a plain file fails with "Not a directory" whatever the user's rights, so this
    // works for root too, unlike a folder closed by its mode.
    test::write_file(tmp / "plain-file", "x");
    return (tmp / "plain-file" / "sub").string();
  }

  TempDir tmp{"lv-scripts"};
};

TEST_F(ScriptsTest, ScriptTextsHaveTheirEncodingLineEndsAndSteps) {
  std::string_view zd = zd230_print_script_text();
  std::string_view ws = win_system_print_script_text();
  // The exact sizes pin both texts: an edit that adds or removes a byte has to change these
  // numbers as well.
  EXPECT_EQ(zd.size(), 1850u);
  EXPECT_EQ(ws.size(), 1663u);
  // Neither text may start with a UTF-8 byte order mark.
  for (std::string_view s : {zd, ws}) EXPECT_FALSE(s.starts_with("\xEF\xBB\xBF"));
  // CR LF everywhere in the ZD230 script, LF alone in the other.
  for (size_t i = 0; i < zd.size(); ++i) {
    if (zd[i] == '\n') {
      // The test on i comes first so that a line feed at index 0 is reported instead of reading
      // before the start.
      ASSERT_TRUE(i > 0 && zd[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_TRUE(zd.ends_with("}\r\n"));
  EXPECT_EQ(ws.find('\r'), std::string_view::npos);

  // These are the steps the print host and the drivers count on, such as the parameter names, the
  // messages and the result line. The size in mm is turned into hundredths of an inch, so 100 mm
  // becomes 394 after rounding.
  for (std::string_view needle :
       {"[Parameter(Mandatory = $true)][int]$WidthMm", "[int]$Copies = 1", "$ErrorActionPreference = 'Stop'",
        "\"LumiVista ZD230 ${WidthMm}x${HeightMm}\"", "throw \"Printer not valid: $PrinterName\"",
        "\"Custom_${WidthMm}x${HeightMm}\"", "[int]($WidthMm * 100 / 25.4)", "[int16]$Copies", "$e.PageBounds",
        "HighQualityBicubic", "\"PRINT_OK elapsed_ms={0:N0} printer={1}\"", "$img.Dispose()"}) {
    EXPECT_NE(zd.find(needle), std::string_view::npos) << needle;
  }
  // Setting the output encoding belongs to the other script alone.
  EXPECT_EQ(zd.find("OutputEncoding"), std::string_view::npos);
  for (std::string_view needle : {"$doc.DocumentName = \"LumiVista\"", "Printer not found or not valid: $PrinterName",
                                  "VisibleClipBounds", "\"PRINT_OK elapsed_ms={0:N0} printer={1}\""}) {
    EXPECT_NE(ws.find(needle), std::string_view::npos) << needle;
  }
  // With neither a size parameter nor a paper size, this script leaves the paper to the queue.
  EXPECT_EQ(ws.find("WidthMm"), std::string_view::npos);
  EXPECT_EQ(ws.find("PaperSize"), std::string_view::npos);
  // The output encoding is set before errors are made terminating.
  EXPECT_LT(ws.find("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8"),
            ws.find("$ErrorActionPreference"));
}

TEST_F(ScriptsTest, PrivateFolderIsMadeClosedAndRefusedWhenNotOurs) {
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  fs::path dir = print_temp_dir_path();
  // The effective user id in the name gives each user a separate folder under a shared TMPDIR.
  EXPECT_EQ(dir, tmp / fmt::format("lumivista-{}", ::geteuid()));
  auto made = ensure_print_temp_dir();
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(*made, dir);
  // Exactly 0700: readable, writable and searchable by the owner and closed to the rest.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(ensure_print_temp_dir());  // an existing private folder is fine

  // Each function sets up one unfit thing at the folder's path. The linked folder is itself
  // private, so the link alone must cause the refusal, and the open folder ends up with mode 0747.
  // The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir, const fs::path& elsewhere);
  } cases[] = {
      {"link to a folder", [](const fs::path& d, const fs::path& e) {
         fs::create_directory(e);
         fs::permissions(e, fs::perms::owner_all);
         fs::create_directory_symlink(e, d);
       }},
      {"folder open to others", [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_all);
       }},
      {"plain file", [](const fs::path& d, const fs::path&) { test::write_file(d, "x"); }},
  };
  for (const auto& c : cases) {
    // remove_all on a link removes the link and leaves its target, so the target folder needs the
    // separate call below.
    fs::remove_all(dir);
    fs::remove_all(tmp / "elsewhere");
    c.make(dir, tmp / "elsewhere");
    auto r = ensure_print_temp_dir();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), dir.string() + " is not a private folder of this user") << c.what;
    // Nothing is written through it.
    EXPECT_EQ(write_zd230_print_script(), dir / kZd230ScriptFileName);
    // In the link case a write that followed the link would leave the script here. The path is
    // returned even though the write failed, so the returned value alone does not show success.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / kZd230ScriptFileName)) << c.what;
    // Lets the next round begin with empty slots, as in a new process.
    reset_print_script_slots_for_tests();
  }
}

TEST_F(ScriptsTest, Zd230ScriptIsWrittenAgainUntilOneWriteSucceedsThenLeftAlone) {
  log::Capture capture;
  fs::path bad_path;
  {
    std::string bad = broken_tmp();
    ScopedEnv env("TMPDIR", bad.c_str());
    bad_path = write_zd230_print_script();
    EXPECT_EQ(bad_path, fs::path(bad) / fmt::format("lumivista-{}", ::geteuid()) / "lumivista_zd230_print.ps1");
    // Asking for the path is a write attempt too while none has succeeded, which is why two
    // records are expected below.
    EXPECT_EQ(zd230_print_script_path(), bad_path);
  }
  std::string warn = fmt::format("[WinGdi] 스크립트 풀기 실패 {}: Not a directory — 인쇄 시 매 호출마다 재시도", bad_path.string());
  auto records = capture.records();
  // One warning for each of the two failed attempts, with the same text and path.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "lumivista::printer::win_gdi");
    EXPECT_EQ(r.message, warn);
  }

  ScopedEnv env("TMPDIR", tmp.path().c_str());
  // A file left by an earlier run is replaced at the first successful write.
  ASSERT_TRUE(ensure_print_temp_dir());
  fs::path good = print_temp_dir_path() / "lumivista_zd230_print.ps1";
  // The old content shows that the first successful write replaces a file already there and does
  // not take its presence as done.
  test::write_file(good, "old text");
  EXPECT_EQ(write_zd230_print_script(), good);
  EXPECT_EQ(test::read_file(good), zd230_print_script_text());
  EXPECT_EQ(capture.records().size(), 2u);

  // From now on the file is neither checked nor written, wherever TMPDIR points.
  fs::remove(good);
  // The slot now holds the path, so the call returns it without noticing that the file is gone.
  EXPECT_EQ(write_zd230_print_script(), good);
  TempDir other;
  ScopedEnv moved("TMPDIR", other.path().c_str());
  EXPECT_EQ(zd230_print_script_path(), good);
  EXPECT_FALSE(fs::exists(good));
  // print_temp_dir_path follows the new TMPDIR, but the filled slot does not, so no folder is made
  // there.
  EXPECT_FALSE(fs::exists(print_temp_dir_path()));
  EXPECT_EQ(capture.records().size(), 2u);
}

// Unlike the ZD230 script, this one gets a single attempt: a failure fills the slot as firmly as a
// success does.
TEST_F(ScriptsTest, WinSystemScriptIsWrittenOnceWhateverTheOutcome) {
  log::Capture capture;
  fs::path bad_path;
  {
    std::string bad = broken_tmp();
    ScopedEnv env("TMPDIR", bad.c_str());
    bad_path = write_win_system_print_script();
    EXPECT_EQ(bad_path.filename(), "lumivista_win_system_print.ps1");
  }
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  // TMPDIR is usable by now, yet both calls return the path of the failed write.
  EXPECT_EQ(win_system_print_script_path(), bad_path);
  EXPECT_EQ(write_win_system_print_script(), bad_path);
  EXPECT_FALSE(fs::exists(print_temp_dir_path()));
  auto records = capture.records();
  // Three calls but one record, since only the first tried to write. The message also lacks the
  // ZD230 text about trying again at each print.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "lumivista::printer::win_system");
  EXPECT_EQ(records[0].message, fmt::format("[WinSystem] 스크립트 풀기 실패 {}: Not a directory", bad_path.string()));

  // A new process (here: reset slots) writes it; a later removal is not repaired.
  reset_print_script_slots_for_tests();
  fs::path good = write_win_system_print_script();
  EXPECT_EQ(good, print_temp_dir_path() / "lumivista_win_system_print.ps1");
  EXPECT_EQ(test::read_file(good), win_system_print_script_text());
  fs::remove(good);
  EXPECT_EQ(win_system_print_script_path(), good);
  // The path is still handed out after the removal, so whoever runs the script must cope with a
  // missing file.
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(capture.records().size(), 1u);
}

// Walks the order of choice: powershell.exe on PATH, then the host named by the variable, then the
// host beside the running executable, and at last the bare name powershell.exe.
TEST_F(ScriptsTest, PowerShellCommandFallsBackToThePrintHost) {
  TempDir with_ps, without_ps, exe_dir;
  test::write_file(with_ps / "powershell.exe", "#!/bin/sh\n");
  fs::permissions(with_ps / "powershell.exe", fs::perms::owner_all);
  test::write_file(exe_dir / "lumivista-printhost.exe", "");
  // A destructor puts the override back even when an ASSERT leaves the test early, so later tests
  // do not see this folder.
  struct Reset {
    ~Reset() { platform::set_executable_path_for_tests(std::nullopt); }
  } reset;
  // No such program is created: its folder is what the lookup of the host needs.
  platform::set_executable_path_for_tests(exe_dir / "lumivista-printer.exe");

  struct Case {
    const char* what;
    const fs::path& path_dir;
    // Null stands for no host named by the variable.
    const char* host_env;
    bool host_beside_exe;
    std::string expected;
  } cases[] = {
      {"powershell.exe on PATH wins", with_ps.path(), "/opt/host.exe", true, "powershell.exe"},
      {"variable names the host", without_ps.path(), "/opt/host.exe", true, "/opt/host.exe"},
      {"host beside the executable", without_ps.path(), nullptr, true, (exe_dir / "lumivista-printhost.exe").string()},
      {"neither: fails like a missing powershell.exe", without_ps.path(), nullptr, false, "powershell.exe"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_dir.c_str());
    ScopedEnv host(kPrintHostEnv, c.host_env);
    // The file is not put back, so a case that needs the host beside the executable must come
    // before this one in the table.
    if (!c.host_beside_exe) fs::remove(exe_dir / "lumivista-printhost.exe");
    platform::Command cmd = new_powershell_command();
    EXPECT_EQ(cmd.program, c.expected) << c.what;
    // The common flags and the script are added by the command builders, so the bare command must
    // be empty apart from its program.
    EXPECT_TRUE(cmd.args.empty()) << c.what;
    EXPECT_TRUE(cmd.env.empty()) << c.what;
    EXPECT_FALSE(cmd.working_dir) << c.what;
    EXPECT_FALSE(cmd.no_window) << c.what;
  }
  ScopedEnv path("PATH", without_ps.path().c_str());
  // The host file was removed by the last case, so this runs the bare powershell.exe, which an
  // empty PATH folder cannot provide. The error appears when the command is run, not when it is
  // built.
  auto r = platform::run(new_powershell_command());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "program not found");
}

// A powershell.exe that writes each argument it gets on a line of its own.
class RecordingPowerShell : public ScriptsTest {
 protected:
  void SetUp() override {
    // The base class must run as well, or the slots would keep paths from an earlier test.
    ScriptsTest::SetUp();
    // Quoting "$@" keeps an argument with spaces on one line, and the single > empties the record
    // first, so it holds the latest run only.
    test::write_file(bin / "powershell.exe",
                     fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\n"
                                 "echo 'PRINT_OK elapsed_ms=1 printer=x'\n",
                                 record.string()));
    fs::permissions(bin / "powershell.exe", fs::perms::owner_all);
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::string all = test::read_file(record);
    size_t start = 0;
    // Cuts at each line feed and drops what follows the last one, which is nothing here because
    // the recorder ends every argument with a line feed. An empty argument would be kept as an
    // empty entry.
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }
  TempDir bin;
  // tmp belongs to the base class and is built before this member. The file's existence also tells
  // whether the recorder ever ran.
  fs::path record = tmp / "argv.txt";
};

TEST_F(RecordingPowerShell, SeesTheExactArgumentListsWithSpacedValuesWhole) {
  std::string spaced_tmp = (tmp / "temp with spaces").string();
  fs::create_directories(spaced_tmp);
  ScopedEnv env("TMPDIR", spaced_tmp.c_str());
  // The recorder's folder comes first so that it is the powershell.exe found.
  ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());

  fs::path zd_script = write_zd230_print_script();
  fs::path image = temp_image_path("lumivista_zd230");
  // Spaces, brackets and Korean text in the name must arrive as one argument, and the numbers as
  // plain decimal text. The picture is never written, since the recorder does not open it.
  auto zd = zd230_script_command(zd_script, image, "ZDesigner ZD230 (복사 1)", 100, 150, 3);
  ASSERT_TRUE(zd) << zd.error().full();
  EXPECT_EQ(zd->program, "powershell.exe");
  auto out = platform::run(*zd);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                            zd_script.string(), "-ImagePath", image.string(), "-PrinterName",
                            "ZDesigner ZD230 (복사 1)", "-WidthMm", "100", "-HeightMm", "150", "-Copies", "3"}));

  fs::path ws_script = write_win_system_print_script();
  fs::path ws_image = temp_image_path("lumivista_winsys");
  auto ws = win_system_script_command(ws_script, ws_image, "사무실 프린터", 2);
  ASSERT_TRUE(ws) << ws.error().full();
  ASSERT_TRUE(platform::run(*ws));
  // The second run replaced the record. This list has no -WidthMm or -HeightMm, and the copies
  // follow the name directly.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                  "-File", ws_script.string(), "-ImagePath", ws_image.string(),
                                                  "-PrinterName", "사무실 프린터", "-Copies", "2"}));
}

TEST_F(RecordingPowerShell, UnsafePrinterNamesAreRefusedBeforeAnyProcessStarts) {
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  ScopedEnv path("PATH", bin.path().c_str());
  // A leading dash could be taken for a parameter, and a line feed is a control character. Both
  // builders must refuse each name.
  for (const char* name : {"-Command", "--help", "a\nb"}) {
    auto zd = zd230_script_command("s.ps1", "i.jpg", name, 100, 150, 1);
    auto ws = win_system_script_command("s.ps1", "i.jpg", name, 1);
    ASSERT_FALSE(zd) << name;
    ASSERT_FALSE(ws) << name;
    EXPECT_EQ(zd.error().to_string(), "프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)");
  }
  // No record means that building a command starts nothing.
  EXPECT_FALSE(fs::exists(record));
}

TEST(PrinterNames, SafeForAChildProcess) {
  // A dash matters at the front only, so "a-b" passes. The empty name passes here, although the
  // print host refuses it when it binds PrinterName. C2 85 and C2 A0 share their first byte but
  // differ in the result, so the check has to work on decoded characters. The name with a zero
  // byte needs its length of 3 given, or it would end after "a".
  struct Case {
    std::string_view name;
    bool safe;
  } cases[] = {
      {"ZDesigner ZD230-203dpi ZPL", true},
      {"사무실 프린터", true},
      {"a-b", true},
      {"", true},
      {"-x", false},
      {"--File", false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\rb", false},
      {std::string_view("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xC2\x85", false},  // U+0085, a C1 control
      {"a\xC2\xA0", true},   // U+00A0 is printable
      {"\xFF\xFE", false},   // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_printer_name(c.name), c.safe) << c.name;
}

TEST_F(ScriptsTest, TempImagesGetUniqueNamesAndNewPrivateFiles) {
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  // The same prefix twice must give two names. The call only names a file: the first write to this
  // path below still counts as new.
  fs::path a = temp_image_path("lumivista_zd230");
  fs::path b = temp_image_path("lumivista_zd230");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), print_temp_dir_path());
  // The name is prefix, process id and one to nine digits. Doubled braces come out of fmt::format
  // as single ones, giving the regex {1,9}.
  std::regex form(fmt::format("lumivista_zd230_{}_([0-9]{{1,9}})\\.jpg", ::getpid()));
  EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
  EXPECT_TRUE(std::regex_match(temp_image_path("lumivista_winsys").filename().string(),
                               std::regex("lumivista_winsys_[0-9]+_[0-9]{1,9}\\.jpg")));

  ASSERT_TRUE(write_temp_image(a, "\x89PNG bytes"));
  EXPECT_EQ(test::read_file(a), "\x89PNG bytes");
  // Readable and writable by the owner alone, whatever is printed.
  EXPECT_EQ(mode_of(a), 0600u);
  // An existing file or a planted link is never written through.
  EXPECT_FALSE(write_temp_image(a, "other"));
  // The refused second write must also leave the first content whole, neither emptied nor partly
  // replaced.
  EXPECT_EQ(test::read_file(a), "\x89PNG bytes");
  test::write_file(tmp / "victim", "keep");
  // b was named but never written, so the link takes the place of a new file. Creating through it
  // would overwrite victim, which the last line rules out.
  fs::create_symlink(tmp / "victim", b);
  EXPECT_FALSE(write_temp_image(b, "other"));
  EXPECT_EQ(test::read_file(tmp / "victim"), "keep");
}

}  // namespace
}  // namespace lumivista
