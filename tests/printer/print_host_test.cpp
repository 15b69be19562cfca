// The print host: the scripts' command line, PowerShell's refusals, the
// script steps against a recording backend, and the program itself.
#include "printer/print_host.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "printer/scripts.hpp"
#include "support/cups_printer.hpp"
#include "support/open_watch.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

class RecordingBackend : public PrintHostBackend {
 public:
  bool printer_exists(const std::string& name) override { return known.contains(name); }
  // The job is recorded before refuse is looked at, so a refused submission still shows up in
  // jobs. RefusedSubmissionIsAScriptError relies on this to see what was asked for.
  Result<int> submit(const CupsImageJob& job) override {
    jobs.push_back(job);
    if (refuse) return fail("server-error-busy");
    return 17;
  }
  // The name with a line feed is known here on purpose: when the host still reports it as not
  // valid, the refusal must come from a check of the name and not from this lookup.
  std::set<std::string> known{"ZDesigner ZD230", "사무실 프린터", "Known\nName"};
  std::vector<CupsImageJob> jobs;
  bool refuse = false;
};

// A small picture that decodes.
std::string png_bytes() {
  auto png = image::encode_png(image::Image::filled(4, 3, 3, 200));
  // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
  // function that returns a string. A failed encoding marks the test as failed and yields an empty
  // string.
  EXPECT_TRUE(png);
  return png ? *png : std::string();
}

// Members are initialised in the order they are declared, before the constructor body runs, so the
// files can be written there and each test starts with them in place.
class PrintHostTest : public ::testing::Test {
 protected:
  PrintHostTest() {
    test::write_file(zd_script, zd230_print_script_text());
    test::write_file(ws_script, win_system_print_script_text());
    test::write_file(image, png_bytes());
    test::write_file(not_image, "plain text");
  }

  std::vector<std::string> zd_args(std::vector<std::string> params) {
    // The fixed part takes indexes 0 to 5, with the script path at 5, and the script's own
    // parameters follow. The path has a space in it but stays one element, as no shell splits it.
    std::vector<std::string> a{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                               zd_script.string()};
    a.insert(a.end(), params.begin(), params.end());
    return a;
  }
  std::vector<std::string> ws_args(std::vector<std::string> params) {
    auto a = zd_args(std::move(params));
    // Index 5 is the value after -File in the list zd_args builds. Adding or removing a fixed
    // argument there means changing this number too.
    a[5] = ws_script.string();
    return a;
  }

  // Has to stay the first member: the paths below are built from it.
  TempDir dir{"lv-printhost"};
  fs::path zd_script = dir / "with space" / "lumivista_zd230_print.ps1";
  fs::path ws_script = dir / "lumivista_win_system_print.ps1";
  // The misleading extension lets the tests show that the MIME type is taken from the content: the
  // job is expected to say image/png.
  fs::path image = dir / "lumivista_zd230_1_2.jpg";  // a PNG under a .jpg name
  fs::path not_image = dir / "text.jpg";
  RecordingBackend backend;
};

// Follows one full call: every parameter given by name must reach the job in its own field, with
// the sizes also forming the title.
TEST_F(PrintHostTest, Zd230ScriptPrintsTheLabelPageWithCopies) {
  auto args = zd_args({"-ImagePath", image.string(), "-PrinterName", "ZDesigner ZD230", "-WidthMm", "100",
                       "-HeightMm", "150", "-Copies", "3"});
  auto r = run_print_host(args, backend);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // regex_match covers the whole output, so nothing may come before or after this one line. Commas
  // are allowed in the number because the script formats it with N0, which groups thousands.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("PRINT_OK elapsed_ms=[0-9,]+ printer=ZDesigner ZD230\n"))) << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(backend.jobs.size(), 1u);
  const CupsImageJob& job = backend.jobs[0];
  EXPECT_EQ(job.printer, "ZDesigner ZD230");
  EXPECT_EQ(job.image, image);
  EXPECT_EQ(job.mime_type, "image/png");
  EXPECT_EQ(job.title, "LumiVista ZD230 100x150");
  EXPECT_EQ(job.copies, 3u);
  // ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(job.media_mm);
  // Width comes first, then height, both in millimetres as passed in.
  EXPECT_EQ(*job.media_mm, (std::pair<uint32_t, uint32_t>(100, 150)));
}

TEST_F(PrintHostTest, WinSystemScriptUsesTheQueuePaperAndOneCopyByDefault) {
  // Names bind without regard to case, abbreviated, or by position.
  for (auto params : std::vector<std::vector<std::string>>{
           {"-ImagePath", image.string(), "-PrinterName", "사무실 프린터"},
           {"-imagepath", image.string(), "-PRINTER", "사무실 프린터"},
           {image.string(), "사무실 프린터"},
       }) {
    // The backend is shared by the three rounds, so without this the count of one job below would
    // fail from the second round on.
    backend.jobs.clear();
    auto r = run_print_host(ws_args(params), backend);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("PRINT_OK elapsed_ms=")) << r.out;
    EXPECT_TRUE(r.out.ends_with(" printer=사무실 프린터\n")) << r.out;
    ASSERT_EQ(backend.jobs.size(), 1u);
    EXPECT_EQ(backend.jobs[0].title, "LumiVista");
    EXPECT_EQ(backend.jobs[0].copies, 1u);
    // This script has no size parameters, so the job must carry no media at all, which leaves the
    // paper to the queue.
    EXPECT_FALSE(backend.jobs[0].media_mm);
  }
}

TEST_F(PrintHostTest, FailsAsPowerShellAndTheScriptsDoWithoutPrinting) {
  // This file has the right extension but foreign text, and script.txt below has the right text
  // but the wrong extension. The first gets past the -File checks and ends with 1, the second is
  // stopped by them with 64.
  test::write_file(dir / "other.ps1", "Write-Output 'hello'\r\n");
  test::write_file(dir / "script.txt", zd230_print_script_text());
  const std::string img = image.string();
  const std::string missing = (dir / "gone.ps1").string();
  // Exit code 64 goes with a command line that yields no usable .ps1 file; 1 goes with what fails
  // after that, in binding or in a script step. The Copies cases show the stages: 99999999999 does
  // not fit an Int32 and fails at binding, 32768 binds but fails the later Int16 conversion, and
  // -1 binds as a value despite its dash and is refused when it is set. By contrast, "-PrinterName
  // -Copies" counts as a missing argument, because -Copies is read as a parameter name.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // The expected text without its final line feed, which the loop adds.
    std::string err;
  } cases[] = {
      {{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", missing, "-ImagePath", img}, 64,
       "The argument '" + missing +
           "' to the -File parameter does not exist. Provide the path to an existing '.ps1' file as an argument to "
           "the -File parameter."},
      {{"-File", (dir / "script.txt").string()}, 64,
       "Processing -File '" + (dir / "script.txt").string() +
           "' failed because the file does not have a '.ps1' extension. Specify a valid Windows PowerShell script "
           "file name, and then try again."},
      {{"-NoProfile"}, 64, "No -File script given."},
      {{"-NoProfile", "-File"}, 64, "Missing the argument to the -File parameter."},
      {{"-Command", "Get-Printer"}, 64, "Unsupported argument '-Command': only a -File script can be run."},
      {{"-File", (dir / "other.ps1").string()}, 1,
       "'" + (dir / "other.ps1").string() + "' is not one of the built-in print scripts."},
      {zd_args({"-ImagePath", img, "-PrinterName", "ZDesigner ZD230"}), 1,
       "Cannot process command because of one or more missing mandatory parameters: WidthMm HeightMm."},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-WidthMm", "100"}), 1,
       "A parameter cannot be found that matches parameter name 'WidthMm'."},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies"}), 1,
       "Missing an argument for parameter 'Copies'. Specify a parameter of type 'System.Int32' and try again."},
      {ws_args({"-ImagePath", img, "-PrinterName", "-Copies", "2"}), 1,
       "Missing an argument for parameter 'PrinterName'. Specify a parameter of type 'System.String' and try "
       "again."},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies", "two"}), 1,
       "Cannot process argument transformation on parameter 'Copies'. Cannot convert value \"two\" to type "
       "\"System.Int32\". Error: \"Input string was not in a correct format.\""},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies", "99999999999"}), 1,
       "Cannot process argument transformation on parameter 'Copies'. Cannot convert value \"99999999999\" to type "
       "\"System.Int32\". Error: \"Value was either too large or too small for an Int32.\""},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies", "1", "-copies", "2"}), 1,
       "Cannot bind parameter because parameter 'Copies' is specified more than once. To provide multiple values "
       "to parameters that can accept multiple values, use the array syntax. For example, \"-parameter "
       "value1,value2,value3\"."},
      {ws_args({"-ImagePath", img, "-PrinterName", ""}), 1,
       "Cannot bind argument to parameter 'PrinterName' because it is an empty string."},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "3", "extra"}), 1,
       "A positional parameter cannot be found that accepts argument 'extra'."},
      // The image is loaded before the printer is looked at.
      {ws_args({"-ImagePath", (dir / "none.jpg").string(), "-PrinterName", "unknown"}), 1,
       "Exception calling \"FromFile\" with \"1\" argument(s): \"" + (dir / "none.jpg").string() + "\""},
      {zd_args({"-ImagePath", img, "-PrinterName", "Nope", "-WidthMm", "100", "-HeightMm", "150"}), 1,
       "Printer not valid: Nope"},
      {ws_args({"-ImagePath", img, "-PrinterName", "Nope"}), 1, "Printer not found or not valid: Nope"},
      {ws_args({"-ImagePath", img, "-PrinterName", "Known\nName"}), 1, "Printer not found or not valid: Known\nName"},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies", "32768"}), 1,
       "Cannot convert value \"32768\" to type \"System.Int16\". Error: \"Value was either too large or too small "
       "for an Int16.\""},
      {ws_args({"-ImagePath", img, "-PrinterName", "사무실 프린터", "-Copies", "-1"}), 1,
       "Exception setting \"Copies\": \"Invalid value '-1' for 'value'. 'value' must be greater than or equal to "
       "0.\""},
  };
  for (const auto& c : cases) {
    auto r = run_print_host(c.args, backend);
    // The last argument labels a failing case. The test for empty is needed because back() on an
    // empty vector is undefined.
    std::string where = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(r.exit_code, c.exit_code) << where << ": " << r.err;
    // Compared whole, so a second message or a missing line end would fail the case as well.
    EXPECT_EQ(r.err, c.err + "\n") << where;
    EXPECT_EQ(r.out, "") << where;
  }
  // One check is enough for the table, since the cases share the backend and nothing clears its
  // jobs in between.
  EXPECT_TRUE(backend.jobs.empty());
}

// A file that only starts like a picture is decoded before anything is
// submitted: the host ends with exit 65 and the decoder's error, so the
// driver can tell a picture that will never print from a failed print.
TEST_F(PrintHostTest, UndecodablePictureEndsWithExit65AndTheDecodersErrorBeforeAnySubmission) {
  const std::string png = png_bytes();
  // The truncated PNG loses its 12-byte end chunk and the 8 bytes before it. The JPEG start is
  // built with an explicit length of 11 because it contains zero bytes, at which a plain literal
  // would end. The last two have no known signature, so they fail before a decoder is chosen.
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"truncated.png", png.substr(0, png.size() - 20), "PNG decoding failed: "},
      {"corrupt.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(200, '\x55'), "JPEG decoding failed: "},
      {"empty.jpg", "", "image data is empty"},
      {"text.jpg", "plain text", "unrecognised image format"},
  };
  for (const auto& c : cases) {
    test::write_file(dir / c.name, c.bytes);
    auto r = run_print_host(ws_args({"-ImagePath", (dir / c.name).string(), "-PrinterName", "사무실 프린터"}), backend);
    EXPECT_EQ(r.exit_code, kPrintHostUndecodableExit) << c.name << ": " << r.err;
    // Only the start is compared, because the decoder's own details follow the prefix.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_TRUE(backend.jobs.empty());
}

TEST_F(PrintHostTest, RefusedSubmissionIsAScriptError) {
  // From here on the backend answers with an error, after recording the job.
  backend.refuse = true;
  // 32767 is the largest Int16, so it gets through the conversion that refuses 32768 in the table
  // above.
  auto r = run_print_host(ws_args({"-ImagePath", image.string(), "-PrinterName", "사무실 프린터", "-Copies", "32767"}),
                          backend);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The backend's error text is placed, in quotes, inside the message PowerShell gives for a
  // failed method call.
  EXPECT_EQ(r.err, "Exception calling \"Print\" with \"0\" argument(s): \"server-error-busy\"\n");
  ASSERT_EQ(backend.jobs.size(), 1u);
  EXPECT_EQ(backend.jobs[0].copies, 32767u);
}

TEST(PrintHostImages, FormatIsReadFromTheContent) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each literal. Built from a plain character pointer, a
  // view would stop at the first zero byte, and the TIFF head would shrink to three bytes.
  struct Case {
    std::string_view head;
    std::optional<std::string> type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "image/jpeg"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "image/png"},
      {"GIF89a\x01\0\x01\0"sv, "image/gif"},
      {"II*\0\x08\0\0\0"sv, "image/tiff"},
      {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0"sv, "image/x-bitmap"},
      {"\x89PNG\r\n"sv, std::nullopt},  // cut short
      {"RIFF\0\0\0\0WEBPVP8 "sv, std::nullopt},
      {""sv, std::nullopt},
  };
  // A type of nullopt means not recognised. That covers a PNG signature cut to 6 of its 8 bytes, a
  // WebP head and empty input.
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(c.head), c.type) << c.head;
}

TEST(PrintHostCups, UnreachableServerFailsTheSubmission) {
  TempDir dir;
  // CUPS takes its server from this variable. The socket is never created, so connecting fails at
  // once and no real print server is involved.
  ScopedEnv server("CUPS_SERVER", (dir / "no-cupsd.sock").c_str());
  // An unreachable server gives the same answer as an unknown printer.
  EXPECT_FALSE(cups_printer_exists("LumiVista_Test"));
  // The file a.jpg does not exist, yet the error names cupsCreateJob: the picture's bytes travel
  // in the last field, and the failure comes from the server.
  auto r = submit_cups_image_job(
      {"LumiVista_Test", dir / "a.jpg", "image/jpeg", "LumiVista", 1, std::nullopt, "\xFF\xD8\xFF"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cupsCreateJob (LumiVista_Test)");
}

// The program itself, as the drivers start it when no powershell.exe exists.
TEST(PrintHostProgram, RunsInPlaceOfPowerShellWithItsExitCodes) {
  TempDir dir;
  // These folders are expected to hold no powershell.exe, so the command falls back to the host
  // named by the next variable.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv host(kPrintHostEnv, LUMIVISTA_BIN_DIR "/lumivista-printhost.exe");
  ScopedEnv server("CUPS_SERVER", (dir / "no-cupsd.sock").c_str());
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  // A slot filled by an earlier test would otherwise hand back a path in that test's folder
  // instead of the new TMPDIR.
  reset_print_script_slots_for_tests();

  fs::path script = write_win_system_print_script();
  fs::path image = temp_image_path("lumivista_winsys");
  ASSERT_TRUE(write_temp_image(image, png_bytes()));
  auto cmd = win_system_script_command(script, image, "No Such Printer", 1);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, LUMIVISTA_BIN_DIR "/lumivista-printhost.exe");
  auto out = platform::run(*cmd, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().full();
  // The program was started and ended by itself with 1. With no server to ask, the printer cannot
  // be found.
  EXPECT_EQ(out->status.code_text(), "Some(1)");
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes, "Printer not found or not valid: No Such Printer\n");

  fs::remove(script);  // a script deleted after it was written
  // The same command is run again unchanged, so only the missing script can explain the move from
  // 1 to 64.
  auto again = platform::run(*cmd, std::chrono::seconds(30));
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(again->status.code_text(), "Some(64)");
  EXPECT_NE(again->stderr_bytes.find("to the -File parameter does not exist"), std::string::npos);
  reset_print_script_slots_for_tests();
}

// The program prints the very bytes it read and checked: it opens the
// picture once, and a picture put in its place right after that open is
// not what reaches the printer behind the CUPS queue.
TEST(PrintHostProgram, ThePictureIsOpenedOnceAndTheBytesItCheckedAreWhatIsPrinted) {
  test::CupsPrinter cups;
  ASSERT_TRUE(cups.ready());
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv host(kPrintHostEnv, LUMIVISTA_BIN_DIR "/lumivista-printhost.exe");
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  reset_print_script_slots_for_tests();
  const fs::path script = write_win_system_print_script();
  const fs::path picture = dir / "pictures" / "photo.png";
  const std::string checked = png_bytes();
  // Another size and shade than the checked picture, so the two files cannot have the same bytes.
  auto other = image::encode_png(image::Image::filled(6, 5, 3, 40));
  ASSERT_TRUE(other);
  test::write_file(picture, checked);
  test::write_file(dir / "other.png", *other);

  test::OpenWatch opens;
  // The watch must be in place before the program starts, or its open could be missed. It covers
  // the pictures folder, while other.png waits outside it.
  ASSERT_TRUE(opens.watch(picture.parent_path()));
  bool replaced = false;
  // Waits for the program's first open, then swaps the file. Without an open within 30 seconds it
  // gives up and replaced stays false, which fails the test below.
  std::thread replacer([&] {
    if (!opens.wait_for_open(picture, std::chrono::seconds(30))) return;
    // A rename puts a new file under the name, while a descriptor already open keeps reading the
    // old one. A program that opened the path again would therefore get the other picture.
    fs::rename(dir / "other.png", picture);
    replaced = true;
  });
  auto cmd = win_system_script_command(script, picture, cups.queue.name(), 1);
  ASSERT_TRUE(cmd);
  auto out = platform::run(*cmd, std::chrono::seconds(30));
  // The join also makes the plain bool safe to read: the thread's write to replaced is complete
  // before it is tested.
  replacer.join();
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->status.code_text(), "Some(0)") << out->stderr_bytes;
  EXPECT_TRUE(replaced);
  // CUPS passes the job on after the program has submitted it, so the data may arrive later than
  // the program's exit.
  ASSERT_TRUE(cups.device.wait_for_connections(1, std::chrono::seconds(30)));
  // Compared as a bool so that a mismatch prints a size and not raw picture bytes.
  EXPECT_TRUE(cups.device.connections().at(0) == checked) << cups.device.connections().at(0).size() << " bytes";
  EXPECT_EQ(opens.opens(picture), 1u);
  reset_print_script_slots_for_tests();
}

}  // namespace
}  // namespace lumivista
