// The ZD230 label printer: a short ZPL settings prefix as a raw spooler job,
// then the photo through the built-in ZD230 print script.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/spooler.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"
#include "printer/win_system.hpp"

namespace lumivista {

class WinGdiPrinter final : public Printer {
 public:
  static constexpr std::string_view kLogTarget = "lumivista::printer::win_gdi";
  // Darkness 5, direct-thermal media, rate 4 for print, slew and backfeed;
  // prints nothing.
  static constexpr std::string_view kZplPrefix = "~SD05\r\n^XA\r\n^MTD\r\n^PR4,4,4\r\n^XZ\r\n";
  static constexpr std::string_view kZplDocumentName = "LumiVista ZD230 ZPL prefix";
  static constexpr uint32_t kLabelWidthMm = 100;
  static constexpr uint32_t kLabelHeightMm = 150;

  WinGdiPrinter(std::string printer_name, uint32_t label_width_mm = kLabelWidthMm,
                uint32_t label_height_mm = kLabelHeightMm, Spooler& spooler = Spooler::system());

  // For model zebra_zd230 with a win_spooler connection; the label is always
  // 100 x 150 mm.
  static Result<std::unique_ptr<WinGdiPrinter>> from_profile(const PrinterProfile& profile,
                                                             Spooler& spooler = Spooler::system());

  uint8_t kind() const override { return 2; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override { return status_; }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool>) override {}
  void set_paper_size(std::optional<std::string>) override {}

  const std::string& printer_name() const { return printer_name_; }
  uint32_t label_width_mm() const { return width_mm_; }
  uint32_t label_height_mm() const { return height_mm_; }
  void set_script_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }

 private:
  std::string printer_name_;
  uint32_t width_mm_, height_mm_;
  Spooler* spooler_;
  PrinterStatus status_;
  std::chrono::milliseconds time_limit_ = kPrintScriptTimeLimit;
};

// Sends the ZPL prefix as one RAW document ("LumiVista ZD230 ZPL prefix");
// a started document that fails is withdrawn. Logs nothing itself.
Status send_zpl_prefix(std::string_view printer_name, Spooler& spooler = Spooler::system());

}  // namespace lumivista
