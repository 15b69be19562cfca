// The SLCS label printer through the spooler: the photo becomes a 1-bit label
// bitmap inside an SLCS command stream, sent as one RAW document.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "image_proc/image.hpp"
#include "image_proc/pipeline.hpp"
#include "platform/spooler.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"

namespace lumivista {

class WinSpoolerPrinter final : public ImagePrinter {
 public:
  static constexpr std::string_view kLogTarget = "lumivista::printer::win_spooler";
  static constexpr std::string_view kDocumentName = "LumiVista Print Job";

  // `label` supplies the printer name (cups_printer_name), the label size in
  // dots, gap, density and speed.
  WinSpoolerPrinter(BixolonConfig label, ImageProcessingConfig image_config,
                    Spooler& spooler = Spooler::system());

  // For model bixolon_slp_dx423 with a win_spooler connection; a print width
  // or height of 0 keeps the built-in label size.
  static Result<std::unique_ptr<WinSpoolerPrinter>> from_profile(const PrinterProfile& profile,
                                                                 const ImageProcessingConfig& image_config,
                                                                 Spooler& spooler = Spooler::system());

  uint8_t kind() const override { return 2; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override { return status_; }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool>) override {}
  void set_paper_size(std::optional<std::string>) override {}

  PrintResult print_image(const image::Image& img, uint32_t copies) override;

  const BixolonConfig& label() const { return label_; }

 private:
  PrintResult print_source(const ThermalSource& src, uint32_t copies);

  BixolonConfig label_;
  ImageProcessingConfig image_config_;
  ThermalScratch scratch_;
  Spooler* spooler_;
  PrinterStatus status_;
};

// The SLCS command stream of one job for a processed grey image (a dot is
// dark below 128). Fails when the bitmap does not fit its 16-bit header.
Result<std::vector<uint8_t>> build_slcs_stream(const BixolonConfig& label, const image::Image& grey,
                                               uint32_t copies);

}  // namespace lumivista
