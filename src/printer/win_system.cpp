/*
 * Runs PowerShell print scripts for the script-based drivers and lists the installed printers. A
 * photo is written to a temporary image, a callback builds the command for it, and the run's exit
 * code and output become the print result; the image is removed whether or not the command could
 * be built. WinSystemPrinter adds a status check and its own script to that path. The listing runs
 * separately, through PowerShell or the spooler, and logs changes in its failure state instead of
 * each failure.
 */
#include "printer/win_system.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/spooler.hpp"
#include "printer/print_host.hpp"
#include "printer/scripts.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// UTF-8 output is set first because the bytes are later read as UTF-8; without it, names outside
// ASCII could arrive in the console's code page.
constexpr std::string_view kGetPrinterCommand =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-Printer | Select-Object -ExpandProperty Name | "
    "ConvertTo-Json -Compress";

std::string trimmed_text(std::string_view bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

}  // namespace

PrintResult run_print_script(const platform::Command& command, const fs::path& image,
                             std::chrono::milliseconds time_limit) {
  // The steady clock is not moved by changes to the system time. The elapsed time is what tells
  // the two failures apart: with the default limit of 300000 ms, an error after 40 ms is reported
  // as a failed start and one after 300002 ms as a timeout.
  auto started = std::chrono::steady_clock::now();
  auto out = platform::run(command, time_limit);
  auto took = std::chrono::steady_clock::now() - started;
  // The customer's photo never outlives its job.
  (void)platform::remove_file(image);
  if (!out) {
    Error e = out.error();
    // A start failure is immediate; an error after the whole limit is the hang.
    if (took >= time_limit) {
      e.add_context(fmt::format("PowerShell 인쇄 시간 초과 ({} ms) — 프로세스 종료", time_limit.count()));
    } else {
      e.add_context("PowerShell 실행 실패");
    }
    return fail(std::move(e));
  }
  std::string stdout_text = trimmed_text(out->stdout_bytes);
  std::string stderr_text = trimmed_text(out->stderr_bytes);
  // Tested before the general failure below, which would also match this non-zero exit and hide
  // that the picture itself is at fault. Empty error output gets a fixed text so the cause is not
  // blank.
  if (out->status.code == kPrintHostUndecodableExit) {
    // Nothing was printed and nothing ever will be: the picture's fault.
    return undecodable_picture(Error(stderr_text.empty() ? "decoding failed" : stderr_text));
  }
  if (!out->status.success()) {
    return fail("PowerShell 인쇄 실패 (exit={}):\nstdout: {}\nstderr: {}", out->status.code_text(), stdout_text,
                stderr_text);
  }
  return stdout_text;
}

// Owns the image until run_print_script takes over its removal. The callback runs once, after the
// image has been written, so it may rely on the file being there.
PrintResult print_through_script(
    std::string_view image_prefix, std::span<const uint8_t> image_bytes,
    const std::function<Result<platform::Command>(const fs::path& image)>& build_command,
    std::chrono::milliseconds time_limit) {
  fs::path image = temp_image_path(image_prefix);
  std::string_view bytes(reinterpret_cast<const char*>(image_bytes.data()), image_bytes.size());
  if (auto st = write_temp_image(image, bytes); !st) {
    Error e = st.error();
    e.add_context(fmt::format("임시 이미지 쓰기 실패: {}", image.string()));
    return fail(std::move(e));
  }
  auto command = build_command(image);
  // run_print_script is not reached on this path, so the image has to be removed here.
  if (!command) {
    (void)platform::remove_file(image);
    return fail(command.error());
  }
  return run_print_script(*command, image, time_limit);
}

void restore_missing_print_script(const fs::path& path, std::string_view text, std::string_view log_target,
                                  std::string_view tag) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the path counts as present and is
  // not written over. The error code overload keeps a failed lookup from throwing.
  if (path.empty() || fs::exists(fs::symlink_status(path, ec))) return;
  // Writes only when the script's folder is the print temp folder, which this call also makes sure
  // exists. The comparison is on normalised text, so "a/./b" equals "a/b" without asking the disk.
  if (auto dir = ensure_print_temp_dir(); !dir || dir->lexically_normal() != path.parent_path().lexically_normal()) {
    return;  // the job then fails through PowerShell's missing-file error
  }
  if (auto st = atomic_file::write(path, text); st) {
    log::warn(log_target, "{} 스크립트 파일이 없어 다시 씀: {}", tag, path.string());
  } else {
    log::debug(log_target, "{} 스크립트 다시 쓰기 실패 {}: {}", tag, path.string(), st.error().full());
  }
}

WinSystemPrinter::WinSystemPrinter(std::string printer_name) : printer_name_(std::move(printer_name)) {}

Result<std::unique_ptr<WinSystemPrinter>> WinSystemPrinter::from_profile(const PrinterProfile& profile) {
  const auto* conn = profile.connection.get<Connection::WinSystem>();
  if (!conn) return fail("WinSystemPrinter 는 Connection::WinSystem 만 지원 (profile id={})", profile.id);
  return std::make_unique<WinSystemPrinter>(conn->printer_name);
}

// Does not look for the printer; a wrong name shows up when a job is printed.
Status WinSystemPrinter::connect() {
  status_ = PrinterStatus::ready();
  log::info(kLogTarget, "[WinSystem] 프린터 '{}' 준비", printer_name_);
  return ok();
}

Status WinSystemPrinter::disconnect() {
  status_ = PrinterStatus::disconnected();
  return ok();
}

PrintResult WinSystemPrinter::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  if (!status_.is_ready()) return fail(std::string(kNotConnectedText));
  // The name becomes an argument of a child process: one that reads as an
  // option or carries control characters never gets that far.
  if (!is_safe_printer_name(printer_name_)) return fail(std::string(kUnsafePrinterNameText));

  status_ = PrinterStatus::printing();
  log::info(kLogTarget, "[WinSystem] 인쇄 시작: printer={} copies={} ({} bytes)", printer_name_, copies,
            image_bytes.size());

  auto result = print_through_script(
      "lumivista_winsys", image_bytes,
      [&](const fs::path& image) {
        // The path comes from the script's writer, and the file is checked again for each job
        // because it may have been deleted since the last one.
        fs::path script = write_win_system_print_script();
        restore_missing_print_script(script, win_system_print_script_text(), kLogTarget, "[WinSystem]");
        log::debug(kLogTarget, "[WinSystem] PowerShell 호출: printer={} img={} copies={}", printer_name_,
                   image.string(), copies);
        return win_system_script_command(script, image, printer_name_, copies);
      },
      time_limit_);
  // Reset on success and failure alike, so one failed job does not block the next.
  status_ = PrinterStatus::ready();
  if (!result) return result;

  log::info(kLogTarget, "[WinSystem] 인쇄 완료: {}", *result);
  return fmt::format("{} 매 인쇄 완료", copies);
}

// With exceptions turned off, text that is not JSON gives a discarded value. So "A" in quotes
// gives one name, ["A","B"] gives two, and empty text gives none.
std::vector<std::string> parse_printer_name_list(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return {};
  if (doc.is_string()) return {doc.get<std::string>()};
  if (!doc.is_array()) return {};
  std::vector<std::string> names;
  for (const auto& v : doc) {
    // One entry that is not a text discards the whole list, so ["A",1] gives no names, not just A.
    if (!v.is_string()) return {};
    names.push_back(v.get<std::string>());
  }
  return names;
}

namespace {

// A listing that fails lasts as long as the spooler or PowerShell does not
// answer, and every page load and heartbeat asks: said when it begins (or
// its reason changes), its end said once.
log::LastingStates& listing_states() {
  // Allocated once and never deleted, so it stays usable by code still running while other statics
  // are destroyed at exit.
  static auto* lasting = new log::LastingStates();
  return *lasting;
}

Result<std::vector<std::string>> list_installed_printers() {
  // Without PowerShell the spooler is asked directly, and its error, if any, is passed on
  // unchanged.
  if (!platform::find_program("powershell.exe")) return Spooler::system().printer_names();
  platform::Command cmd("powershell.exe");
  cmd.arg("-NoProfile").arg("-NonInteractive").arg("-Command").arg(std::string(kGetPrinterCommand));
  auto out = platform::run(cmd, kPrinterListTimeLimit);
  if (!out) return fail(std::move(out.error()).add_context("PowerShell 실행 실패"));
  if (!out->status.success()) return fail("Get-Printer 실패: {}", trimmed_text(out->stderr_bytes));
  // What cannot be read as names covers the empty output of a PC without
  // printers: no printer.
  return parse_printer_name_list(trimmed_text(out->stdout_bytes));
}

}  // namespace

// Failure and recovery share one key, which lets a success end the state a failure began. Logging
// does not affect the result: the caller gets the error each time, even when it is not logged
// again.
Result<std::vector<std::string>> installed_printer_names() {
  constexpr std::string_view target = WinSystemPrinter::kLogTarget;
  constexpr const char* kKey = "installed printers";
  auto names = list_installed_printers();
  if (!names) {
    if (listing_states().holds(kKey, names.error().full())) log::warn(target, "[WinSystem] {}", names.error().full());
  } else if (listing_states().over(kKey)) {
    log::info(target, "[WinSystem] 프린터 목록 다시 받음");
  }
  return names;
}

}  // namespace lumivista
