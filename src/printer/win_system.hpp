// Any installed printer through the built-in generic print script, the script
// runner both script drivers share, and the list of installed printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"

namespace lumivista {

// How long one print script may run before it is ended: a hung printer
// driver must not stall its worker for ever.
inline constexpr std::chrono::milliseconds kPrintScriptTimeLimit{std::chrono::minutes(5)};
// The same for the printer listing, which answers an HTTP request.
inline constexpr std::chrono::milliseconds kPrinterListTimeLimit{std::chrono::seconds(60)};

inline constexpr std::string_view kNotConnectedText = "프린터가 연결되지 않음 — connect() 호출 필요";
inline constexpr std::string_view kUnsafePrinterNameText =
    "프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)";

// Runs a script command (from zd230_script_command or win_system_script_command)
// and waits for it; the job's temporary image is deleted afterwards whatever
// happened. Success gives the script's trimmed standard output; the print
// host's exit 65 (a picture it cannot decode) gives "이미지 디코딩 실패" over
// the decoder's error from standard error; another non-zero exit gives
// "PowerShell 인쇄 실패 (exit=Some(n)):\nstdout: ..\nstderr: ..".
PrintResult run_print_script(const platform::Command& command, const std::filesystem::path& image,
                             std::chrono::milliseconds time_limit = kPrintScriptTimeLimit);

// The common job of the two script drivers: writes the photo into a new
// temporary image named after `image_prefix`, builds the script command for it
// and runs it with run_print_script. The image is gone afterwards on every path.
PrintResult print_through_script(
    std::string_view image_prefix, std::span<const uint8_t> image_bytes,
    const std::function<Result<platform::Command>(const std::filesystem::path& image)>& build_command,
    std::chrono::milliseconds time_limit);

// Writes the script text to `path` again when the file has gone since its
// once-only write (a temporary-folder clean-up), so later jobs do not all
// fail until the program restarts. Quiet when the file is there.
void restore_missing_print_script(const std::filesystem::path& path, std::string_view text,
                                  std::string_view log_target, std::string_view tag);

class WinSystemPrinter final : public Printer {
 public:
  static constexpr std::string_view kLogTarget = "lumivista::printer::win_system";

  explicit WinSystemPrinter(std::string printer_name);

  // For model windows_generic with a win_system connection.
  static Result<std::unique_ptr<WinSystemPrinter>> from_profile(const PrinterProfile& profile);

  uint8_t kind() const override { return 4; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override { return status_; }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool>) override {}
  void set_paper_size(std::optional<std::string>) override {}

  const std::string& printer_name() const { return printer_name_; }
  void set_script_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }

 private:
  std::string printer_name_;
  PrinterStatus status_;
  std::chrono::milliseconds time_limit_ = kPrintScriptTimeLimit;
};

// The names of the installed printers, in the order the system reports them;
// empty when none is installed. With a powershell.exe on PATH it asks
// Get-Printer; otherwise the destinations of the CUPS server. A list that
// could not be had (PowerShell not started or failing, the spooler not
// asked) is an error, logged here: it tells nothing of the printers.
Result<std::vector<std::string>> installed_printer_names();

// What Get-Printer | ConvertTo-Json printed: a JSON list of texts, or one
// text for a single printer; anything else is no printer.
std::vector<std::string> parse_printer_name_list(std::string_view json_text);

}  // namespace lumivista
