// The two script drivers against a recording powershell.exe on PATH: the
// exact command lines, the job image's life, the failure texts, the ZPL
// prefix, hung and missing children, and the installed-printer listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/log.hpp"
#include "fakes/fake_spooler.hpp"
#include "platform/env.hpp"
#include "printer/factory.hpp"
#include "printer/scripts.hpp"
#include "printer/win_ds620.hpp"
#include "printer/win_gdi.hpp"
#include "printer/win_system.hpp"
#include "support/picture_bytes.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::bytes_of;
using test::ScopedEnv;
using test::TempDir;

// The eight PNG signature bytes followed by plain text, which is enough because the fake copies
// the image without decoding it.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1A\n", 8) + "not really a picture";

// Runs the drivers against a shell script named powershell.exe that is found first on PATH. The
// fake leaves argv.txt, script.txt and image.bin in rec, and the LV_FAKE_PS_ variables set its
// output, exit status and hang, so a test steers it through the environment the child inherits.
// Members are declared in order of need: the environment entries use the folders above them.
class ScriptDrivers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_print_script_slots_for_tests();
    fs::create_directories(spaced_tmp);
    // The fake records its argument vector, whether the script file was
    // there and the image it was given, then answers as told.
    test::write_file(bin / "powershell.exe", fmt::format(R"SH(#!/bin/sh
rec='{}'
: > "$rec/argv.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/argv.txt"; done
if [ -f "$6" ]; then echo present > "$rec/script.txt"; else echo missing > "$rec/script.txt"; fi
if [ -f "$8" ]; then cp "$8" "$rec/image.bin"; fi
if [ -n "$LV_FAKE_PS_HANG" ]; then exec sleep 30; fi
if [ "$5" = "-File" ] && [ ! -f "$6" ]; then
  echo "The argument '$6' to the -File parameter does not exist." >&2
  exit 64
fi
printf '%s\n' "${{LV_FAKE_PS_STDOUT-PRINT_OK elapsed_ms=1 printer=${{10}}}}"
printf '%s' "$LV_FAKE_PS_STDERR" >&2
exit "${{LV_FAKE_PS_EXIT:-0}}"
)SH",
                                                         rec.path().string()));
    fs::permissions(bin / "powershell.exe", fs::perms::owner_all);
  }
  // Runs even when an ASSERT ends a test early, so an executable path set by a test does not carry
  // over to the next.
  void TearDown() override {
    reset_print_script_slots_for_tests();
    platform::set_executable_path_for_tests(std::nullopt);
  }

  // Each argument was written with a trailing newline, so text after the last newline is dropped
  // and an empty argument still yields an entry. An argument that holds a newline would count as
  // two.
  std::vector<std::string> recorded_args() const {
    std::vector<std::string> lines;
    std::string all = test::read_file(rec / "argv.txt");
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }
  // Job images still in the private folder.
  std::vector<fs::path> images_left() const {
    std::vector<fs::path> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(print_temp_dir_path(), ec)) {
      if (e.path().extension() == ".jpg") left.push_back(e.path());
    }
    return left;
  }

  TempDir tmp{"lv-drivers"}, bin{"lv-bin"}, rec{"lv-rec"};
  std::string spaced_tmp = (tmp / "temp with spaces").string();
  ScopedEnv tmpdir{"TMPDIR", spaced_tmp.c_str()};
  ScopedEnv path{"PATH", (bin.path().string() + ":/usr/bin:/bin").c_str()};
  ScopedEnv no_host{kPrintHostEnv, nullptr};
  test::FakeSpooler spooler;
};

// Takes one job through both drivers and checks the two ends: the command line and image the child
// saw, and what is left afterwards. The fake's default reply repeats its own tenth argument, so
// the first result text also shows that the printer name, with its spaces, brackets and Korean
// letters, went through whole.
TEST_F(ScriptDrivers, RecordingPowerShellSeesTheExactCommandLines) {
  const std::string zd_name = "ZDesigner ZD230 (복사 1)";
  spooler.printers = {zd_name};
  WinGdiPrinter zd(zd_name, 100, 150, spooler);
  ASSERT_TRUE(zd.connect());
  auto r = zd.print(bytes_of(kPngBytes), 3);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, fmt::format("WinGdi 3 매 인쇄 완료 (PRINT_OK elapsed_ms=1 printer={})", zd_name));
  auto args = recorded_args();
  ASSERT_EQ(args.size(), 16u);
  const fs::path zd_script = print_temp_dir_path() / kZd230ScriptFileName;
  // The image name differs between runs, so args[7] is compared with itself here and its shape is
  // checked by the pattern that follows.
  EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                            zd_script.string(), "-ImagePath", args[7], "-PrinterName", zd_name,
                                            "-WidthMm", "100", "-HeightMm", "150", "-Copies", "3"}));
  EXPECT_TRUE(std::regex_match(fs::path(args[7]).filename().string(),
                               std::regex(fmt::format("lumivista_zd230_{}_[0-9]{{1,9}}\\.jpg", ::getpid()))))
      << args[7];
  EXPECT_EQ(fs::path(args[7]).parent_path(), print_temp_dir_path());
  // The PNG went to the ".jpg" file unchanged, and the file is gone now.
  EXPECT_EQ(test::read_file(rec / "image.bin"), kPngBytes);
  EXPECT_TRUE(images_left().empty());
  EXPECT_EQ(zd.status(), PrinterStatus::ready());
  // The ZPL prefix went first, as its own RAW document.
  EXPECT_EQ(spooler.calls, (std::vector<std::string>{"open " + zd_name, "start_document LumiVista ZD230 ZPL prefix",
                                                     "start_page", "write 33", "end_page", "end_document", "close"}));
  // The five lines come to 7 + 5 + 6 + 10 + 5 bytes with their line ends, the 33 in the write call
  // above.
  EXPECT_EQ(spooler.written, "~SD05\r\n^XA\r\n^MTD\r\n^PR4,4,4\r\n^XZ\r\n");

  const std::string ws_name = "사무실 프린터";
  WinSystemPrinter ws(ws_name);
  ASSERT_TRUE(ws.connect());
  r = ws.print(bytes_of(kPngBytes), 2);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "2 매 인쇄 완료");
  args = recorded_args();
  // Four fewer than before: this driver passes no width and height pairs.
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                            (print_temp_dir_path() / kWinSystemScriptFileName).string(),
                                            "-ImagePath", args[7], "-PrinterName", ws_name, "-Copies", "2"}));
  EXPECT_TRUE(std::regex_match(fs::path(args[7]).filename().string(),
                               std::regex("lumivista_winsys_[0-9]+_[0-9]{1,9}\\.jpg")));
  EXPECT_TRUE(images_left().empty());
  EXPECT_EQ(ws.status(), PrinterStatus::ready());
  EXPECT_EQ(zd.kind(), 2);
  EXPECT_EQ(ws.kind(), 4);
}

// The padding and line ends set here around both streams are missing from the expected text, since
// the driver trims them. A failed script leaves the printer ready and its image removed, so the
// next job can go ahead without another connect.
TEST_F(ScriptDrivers, FailingScriptGivesExitStatusAndBothStreams) {
  ScopedEnv code("LV_FAKE_PS_EXIT", "1");
  ScopedEnv out("LV_FAKE_PS_STDOUT", "  half done \n");
  ScopedEnv err("LV_FAKE_PS_STDERR", "\nPrinter not valid: Nope\r\n");
  spooler.printers = {"Nope"};
  WinGdiPrinter zd("Nope", 100, 150, spooler);
  WinSystemPrinter ws("Nope");
  for (Printer* p : std::initializer_list<Printer*>{&zd, &ws}) {
    ASSERT_TRUE(p->connect());
    auto r = p->print(bytes_of(kPngBytes), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "PowerShell 인쇄 실패 (exit=Some(1)):\nstdout: half done\nstderr: Printer not valid: Nope");
    EXPECT_EQ(p->status(), PrinterStatus::ready());
    EXPECT_TRUE(images_left().empty());
  }
}

TEST_F(ScriptDrivers, NotReadyRefusesWithoutTouchingAnything) {
  spooler.printers = {"Z"};
  WinGdiPrinter zd("Z", 100, 150, spooler);
  WinSystemPrinter ws("W");
  for (Printer* p : std::initializer_list<Printer*>{&zd, &ws}) {
    auto r = p->print(bytes_of(kPngBytes), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "프린터가 연결되지 않음 — connect() 호출 필요");
    EXPECT_EQ(p->status(), PrinterStatus::disconnected());
    ASSERT_TRUE(p->connect());
    ASSERT_TRUE(p->disconnect());
    EXPECT_EQ(p->status(), PrinterStatus::disconnected());
  }
  EXPECT_TRUE(spooler.calls.empty());
  EXPECT_FALSE(fs::exists(rec / "argv.txt"));
}

// A leading dash could be read by PowerShell as a parameter, and a control character could break
// up the argument. connect() accepts such names; the refusal comes in print(), before the ZPL
// prefix, the image file and the child.
TEST_F(ScriptDrivers, UnsafePrinterNamesAreRefusedBeforeAnyProcessOrFile) {
  for (const char* name : {"-Command", "--File", "a\nb", "tab\there"}) {
    spooler.printers = {name};
    spooler.calls.clear();
    WinGdiPrinter zd(name, 100, 150, spooler);
    WinSystemPrinter ws(name);
    for (Printer* p : std::initializer_list<Printer*>{&zd, &ws}) {
      ASSERT_TRUE(p->connect());
      auto r = p->print(bytes_of(kPngBytes), 1);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().to_string(), kUnsafePrinterNameText);
      EXPECT_EQ(p->status(), PrinterStatus::ready());
    }
    EXPECT_TRUE(spooler.calls.empty()) << name;
  }
  EXPECT_FALSE(fs::exists(rec / "argv.txt"));
  EXPECT_TRUE(images_left().empty());
}

// The prefix is a document of its own, so a failure in it costs a warning while the script's job
// still succeeds. The cancelled flag follows how far the prefix got: with no document started
// there is nothing to cancel, but a short write or a refused end leaves one to withdraw. The short
// write stops at 10 of 33 bytes, hence 10/33.
TEST_F(ScriptDrivers, RefusedZplPrefixIsOnlyLoggedAndTheJobGoesOn) {
  struct Case {
    const char* what;
    bool known;
    test::FakeSpooler::Step failing;
    std::optional<size_t> short_write;
    std::string warn;
    bool cancelled;
  } cases[] = {
      {"unknown printer", false, test::FakeSpooler::Step::None, std::nullopt,
       "[WinGdi] ZPL prefix 송출 실패 (GDI 인쇄는 계속 진행): OpenPrinterW 실패 (ZD): The printer name is invalid.",
       false},
      {"start refused", true, test::FakeSpooler::Step::StartDocument, std::nullopt,
       "[WinGdi] ZPL prefix 송출 실패 (GDI 인쇄는 계속 진행): StartDocPrinter 실패: fake spooler refused the step",
       false},
      {"short write", true, test::FakeSpooler::Step::None, 10,
       "[WinGdi] ZPL prefix 송출 실패 (GDI 인쇄는 계속 진행): WritePrinter 일부만 전송: 10/33", true},
      {"end refused", true, test::FakeSpooler::Step::EndDocument, std::nullopt,
       "[WinGdi] ZPL prefix 송출 실패 (GDI 인쇄는 계속 진행): EndDocPrinter 실패: fake spooler refused the step",
       true},
  };
  for (const auto& c : cases) {
    test::FakeSpooler sp;
    if (c.known) sp.printers = {"ZD"};
    sp.failing_step = c.failing;
    sp.short_write = c.short_write;
    WinGdiPrinter zd("ZD", 100, 150, sp);
    ASSERT_TRUE(zd.connect());
    log::Capture capture;
    auto r = zd.print(bytes_of(kPngBytes), 1);
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_TRUE(capture.contains(c.warn)) << c.what;
    bool cancelled = std::find(sp.calls.begin(), sp.calls.end(), "cancel_document") != sp.calls.end();
    EXPECT_EQ(cancelled, c.cancelled) << c.what;
    EXPECT_EQ(recorded_args().size(), 16u) << c.what;
  }
}

// The fake would sleep for 30 s, the limit is 300 ms and the test allows 10 s, so waiting for the
// child to finish would fail it. Because the fake uses exec, the killed process is the sleep
// itself and no grandchild is left holding the output pipes open.
TEST_F(ScriptDrivers, HungScriptIsEndedAfterTheTimeLimit) {
  ScopedEnv hang("LV_FAKE_PS_HANG", "1");
  WinSystemPrinter ws("W");
  ws.set_script_time_limit(300ms);
  ASSERT_TRUE(ws.connect());
  auto started = std::chrono::steady_clock::now();
  auto r = ws.print(bytes_of(kPngBytes), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "PowerShell 인쇄 시간 초과 (300 ms) — 프로세스 종료");
  EXPECT_NE(r.error().full().find("still running after 300 ms: killed"), std::string::npos) << r.error().full();
  EXPECT_EQ(ws.status(), PrinterStatus::ready());
  EXPECT_TRUE(images_left().empty());
}

TEST_F(ScriptDrivers, MissingPowerShellIsAStartFailureAndTheImageStillGoes) {
  TempDir empty;
  ScopedEnv no_ps("PATH", empty.path().c_str());
  platform::set_executable_path_for_tests(empty / "lumivista-printer.exe");  // no print host beside it
  spooler.printers = {"ZD"};
  WinGdiPrinter zd("ZD", 100, 150, spooler);
  WinSystemPrinter ws("W");
  for (Printer* p : std::initializer_list<Printer*>{&zd, &ws}) {
    ASSERT_TRUE(p->connect());
    auto r = p->print(bytes_of(kPngBytes), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"PowerShell 실행 실패", "program not found"}));
    EXPECT_EQ(p->status(), PrinterStatus::ready());
    EXPECT_TRUE(images_left().empty());
  }
}

// A path below a regular file cannot be created whatever rights the user has, root included, so
// the failure does not depend on permissions.
TEST_F(ScriptDrivers, UnwritableImageFolderFailsWithTheImagePath) {
  test::write_file(tmp / "plain-file", "x");
  std::string bad = (tmp / "plain-file" / "sub").string();
  ScopedEnv broken("TMPDIR", bad.c_str());
  WinSystemPrinter ws("W");
  ASSERT_TRUE(ws.connect());
  auto r = ws.print(bytes_of(kPngBytes), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("임시 이미지 쓰기 실패: " + bad + "/")) << r.error().to_string();
  EXPECT_EQ(ws.status(), PrinterStatus::ready());
  EXPECT_FALSE(fs::exists(rec / "argv.txt"));
}

// A single capture spans both jobs of a driver: the first writes the script without a warning, and
// the second, after the removal, has to warn and write it again.
TEST_F(ScriptDrivers, DeletedScriptIsWrittenAgainBeforeTheNextJob) {
  spooler.printers = {"ZD"};
  WinGdiPrinter zd("ZD", 100, 150, spooler);
  WinSystemPrinter ws("W");
  struct Case {
    Printer* printer;
    fs::path script;
    std::string_view text;
    std::string warn;
  } cases[] = {
      {&zd, print_temp_dir_path() / kZd230ScriptFileName, zd230_print_script_text(), "[WinGdi] 스크립트 파일이 없어 다시 씀: "},
      {&ws, print_temp_dir_path() / kWinSystemScriptFileName, win_system_print_script_text(),
       "[WinSystem] 스크립트 파일이 없어 다시 씀: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.printer->connect());
    log::Capture capture;
    ASSERT_TRUE(c.printer->print(bytes_of(kPngBytes), 1));
    EXPECT_FALSE(capture.contains(c.warn + c.script.string()));
    // fs::remove returns false when there was nothing to remove, so this also proves the first job
    // left the script in place.
    ASSERT_TRUE(fs::remove(c.script));

    auto r = c.printer->print(bytes_of(kPngBytes), 1);
    ASSERT_TRUE(r) << r.error().full();
    // The fake noted this as it started, so the script was back before the child ran.
    EXPECT_EQ(test::read_file(rec / "script.txt"), "present\n");
    EXPECT_EQ(test::read_file(c.script), c.text);
    EXPECT_TRUE(capture.contains(c.warn + c.script.string()));
  }
}

// One profile is altered step by step, so the DS620 is built with the WinSystem connection left
// from the step before. The profile sets no label size, and the 100 by 150 mm expected of the
// Zebra driver is what results without one.
TEST(DriverFactory, BuildsTheScriptAndPhotoDrivers) {
  PrinterProfile p;
  p.id = "p";
  p.model = PrinterModel::ZebraZd230;
  p.connection = Connection{Connection::WinSpooler{"ZDesigner"}};
  auto gdi = create_printer(p, ImageProcessingConfig{});
  ASSERT_TRUE(gdi) << gdi.error().full();
  auto* zd = dynamic_cast<WinGdiPrinter*>(gdi->get());
  ASSERT_NE(zd, nullptr);
  EXPECT_EQ(zd->printer_name(), "ZDesigner");
  EXPECT_EQ(zd->label_width_mm(), 100u);
  EXPECT_EQ(zd->label_height_mm(), 150u);
  EXPECT_EQ(zd->kind(), 2);

  p.model = PrinterModel::WindowsGeneric;
  p.connection = Connection{Connection::WinSystem{"Office"}};
  auto sys = create_printer(p, ImageProcessingConfig{});
  ASSERT_TRUE(sys) << sys.error().full();
  auto* ws = dynamic_cast<WinSystemPrinter*>(sys->get());
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->printer_name(), "Office");
  EXPECT_EQ(ws->kind(), 4);

  p.model = PrinterModel::DnpDs620;
  auto photo = create_printer(p, ImageProcessingConfig{});
  ASSERT_TRUE(photo) << photo.error().full();
  ASSERT_NE(dynamic_cast<WinDs620Printer*>(photo->get()), nullptr);
  EXPECT_EQ((*photo)->kind(), 5);
  for (Printer* d : {gdi->get(), sys->get(), photo->get()}) EXPECT_EQ(d->status(), PrinterStatus::disconnected());
}

// Output must be a JSON array of strings or a single string, the form ConvertTo-Json gives for one
// printer. Empty output means no printers; an object, or an array with a number in it, yields no
// names at all and no warning. An exit status of 1 overrides readable output, so a caller can tell
// a failed query from an empty list. The stray byte 0xFF comes out as EF BF BD, the UTF-8
// replacement character.
TEST_F(ScriptDrivers, InstalledPrinterNamesFromGetPrinter) {
  struct Case {
    const char* stdout_text;
    const char* exit_code;
    const char* stderr_text;
    std::vector<std::string> names;
    const char* warn;
    const char* failure = nullptr;  // the list could not be had: why
  } cases[] = {
      {R"(["ZDesigner ZD230","사무실 프린터"])", "0", "", {"ZDesigner ZD230", "사무실 프린터"}, nullptr},
      {"  \"Solo\"  ", "0", "", {"Solo"}, nullptr},
      {"", "0", "", {}, nullptr},
      {"[1, \"x\"]", "0", "", {}, nullptr},
      {"{\"Name\":\"x\"}", "0", "", {}, nullptr},
      {"[\"x\"]", "1", "  Get-Printer : access denied \xFF\n", {},
       "[WinSystem] Get-Printer 실패: Get-Printer : access denied \xEF\xBF\xBD",
       "Get-Printer 실패: Get-Printer : access denied \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    ScopedEnv out("LV_FAKE_PS_STDOUT", c.stdout_text);
    ScopedEnv code("LV_FAKE_PS_EXIT", c.exit_code);
    ScopedEnv err("LV_FAKE_PS_STDERR", c.stderr_text);
    log::Capture capture;
    auto names = installed_printer_names();
    if (c.failure) {
      ASSERT_FALSE(names) << c.stdout_text;
      EXPECT_EQ(names.error().to_string(), c.failure);
    } else {
      EXPECT_EQ(names, c.names) << c.stdout_text;
    }
    if (c.warn) {
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.warn});
    } else {
      EXPECT_TRUE(capture.records().empty()) << c.stdout_text;
    }
    // The listing uses -Command with inline text, so no script file is involved and the fake's
    // -File check is passed over.
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                        "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-Printer | "
                                        "Select-Object -ExpandProperty Name | ConvertTo-Json -Compress"}));
  }

  // A failure that lasts (every page load and heartbeat asks) is said once,
  // and its end once.
  log::Capture capture;
  {
    // The failure was already reported by the last case of the table, so these three add nothing
    // to the capture. That memory lasts between calls, which is why the failing case must stay
    // last: a good case after it would log the recovery and break the check for an empty log.
    ScopedEnv code("LV_FAKE_PS_EXIT", "1");
    ScopedEnv err("LV_FAKE_PS_STDERR", "  Get-Printer : access denied \xFF\n");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(installed_printer_names());
  }
  ScopedEnv out("LV_FAKE_PS_STDOUT", "\"Solo\"");
  ScopedEnv code("LV_FAKE_PS_EXIT", "0");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(installed_printer_names(), std::vector<std::string>{"Solo"});
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[WinSystem] 프린터 목록 다시 받음"});
}

}  // namespace
}  // namespace lumivista
