// ESC/POS thermal receipt printers on a COM port: the photo goes through the
// print-image pipeline and out as a raster or 24-dot bit image, one cut per copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "image_proc/image.hpp"
#include "image_proc/pipeline.hpp"
#include "platform/serial_port.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"
#include "printer/serial_picture.hpp"

namespace lumivista {

// The line settings of a serial connection.
struct SerialLine {
  uint8_t data_bits = 8;
  Parity parity = Parity::None;
  uint8_t stop_bits = 1;
  FlowControl flow_control = FlowControl::None;
  bool operator==(const SerialLine&) const = default;
};

using SerialPortOpener =
    std::function<Result<std::unique_ptr<SerialPort>>(std::string_view port_name, const SerialSettings&)>;

class SerialPrinter final : public ImagePrinter {
 public:
  static constexpr std::string_view kLogTarget = "lumivista::printer::serial";

  // `config` supplies the port name (com_port) and baud rate; its other values are unused.
  SerialPrinter(std::string name, BixolonConfig config, SerialLine line, uint32_t print_width,
                bool bit_image, ImageProcessingConfig image_config);

  // For models bixolon_spp_r200, bixolon_srp350iii and generic_escpos with a
  // serial connection; fails on another connection kind or unsupported line settings.
  static Result<std::unique_ptr<SerialPrinter>> from_profile(const PrinterProfile& profile,
                                                             const ImageProcessingConfig& image_config);

  uint8_t kind() const override { return 2; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override { return status_; }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool>) override {}
  void set_paper_size(std::optional<std::string>) override {}

  PrintResult print_image(const image::Image& img, uint32_t copies) override;

  const std::string& name() const { return name_; }
  const BixolonConfig& config() const { return config_; }
  const SerialLine& line() const { return line_; }
  uint32_t print_width() const { return print_width_; }
  bool bit_image() const { return bit_image_; }

  // Test seams: the waits of a job, and how the port is opened.
  void use_sleeper(Sleeper& sleeper) { sleeper_ = &sleeper; }
  void use_port_opener(SerialPortOpener opener) { opener_ = std::move(opener); }

 private:
  Result<std::unique_ptr<SerialPort>> open_port();
  PrintResult print_source(const ThermalSource& src, uint32_t copies);
  PrintResult run_job(const ThermalSource& src, uint32_t copies);

  std::string name_;
  BixolonConfig config_;
  SerialLine line_;
  uint32_t print_width_;
  bool bit_image_;
  ImageProcessingConfig image_config_;
  ThermalScratch scratch_;
  PrinterStatus status_;
  Sleeper* sleeper_ = &Sleeper::real();
  SerialPortOpener opener_ = open_serial_port;
};

}  // namespace lumivista
