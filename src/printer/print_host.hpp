// The print host: stands in for powershell.exe where there is none. It takes
// the print scripts' command line, checks the script file as PowerShell does,
// and does what the built-in script does, through CUPS.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "platform/spooler.hpp"

namespace lumivista {

// Exit codes: a command line PowerShell itself refuses (missing -File script
// included), and a script that stops with an error.
inline constexpr int kPrintHostUsageExit = 64;
inline constexpr int kPrintHostScriptErrorExit = 1;
// The picture cannot be decoded (standard error holds the decoder's error):
// nothing was submitted, and no later try would print it.
inline constexpr int kPrintHostUndecodableExit = 65;

enum class PrintScriptKind { Zd230, WinSystem };

// One parsed command line.
struct PrintHostRequest {
  std::filesystem::path script;
  PrintScriptKind kind = PrintScriptKind::WinSystem;
  std::string image_path;
  std::string printer_name;
  std::optional<int32_t> width_mm, height_mm;  // ZD230 script only
  int32_t copies = 1;
};

// One image print job for CUPS: the file as it is, fitted and centred on the
// page by CUPS.
struct CupsImageJob {
  std::string printer;  // CUPS destination name
  std::filesystem::path image;
  std::string mime_type;  // "image/jpeg", "image/png", ...
  std::string title;
  uint32_t copies = 1;
  // A custom page in millimetres; none uses the queue's own paper.
  std::optional<std::pair<uint32_t, uint32_t>> media_mm;
  // The picture as it was read and checked: what is sent, so the file is
  // read once and a picture changed meanwhile is never printed unchecked.
  std::string bytes;
};

// The MIME type of an image file by its first bytes (the ".jpg" name says
// nothing); none when it is no picture the scripts can load.
std::optional<std::string> sniff_image_type(std::string_view head);

// Whether CUPS knows the destination.
bool cups_printer_exists(const std::string& name, Spooler& spooler = Spooler::system());

// Submits the job to CUPS (create job, one document, finish); a job that
// fails half-way is cancelled. Gives the job id.
Result<int> submit_cups_image_job(const CupsImageJob& job, Spooler& spooler = Spooler::system());

// The printing side of the host, replaced in tests.
class PrintHostBackend {
 public:
  virtual ~PrintHostBackend() = default;
  virtual bool printer_exists(const std::string& name) = 0;
  virtual Result<int> submit(const CupsImageJob& job) = 0;
};

class CupsPrintHostBackend : public PrintHostBackend {
 public:
  bool printer_exists(const std::string& name) override { return cups_printer_exists(name); }
  Result<int> submit(const CupsImageJob& job) override { return submit_cups_image_job(job); }
};

struct PrintHostOutcome {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Reads the command line after the program name. Fails with the exit code
// and message PowerShell would give, before any script step runs.
struct PrintHostFailure {
  int exit_code;
  std::string message;
};
std::expected<PrintHostRequest, PrintHostFailure> parse_print_host_args(std::span<const std::string> args);

// The whole run: parse, check the script, load and decode the image, check
// the printer, submit, and the script's output line or error.
PrintHostOutcome run_print_host(std::span<const std::string> args, PrintHostBackend& backend);

}  // namespace lumivista
