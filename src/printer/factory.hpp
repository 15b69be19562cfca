// The one table of printer drivers: which driver serves which profiles, and
// the factory that builds a driver from a printer profile.
//
// Two uses read the table, each by its own column:
// - the printer service picks a driver by the profile's model alone and lets
//   the driver refuse a connection it does not speak (service_driver,
//   create_printer);
// - the test print picks one by the pair (connection kind, model), so every
//   serial profile prints as ESC/POS, and refuses every other pair before a
//   driver is built (test_print_driver).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"

namespace lumivista {

enum class PrinterDriver : uint8_t { Serial, WinSpooler, WinGdi, WinSystem, WinDs620 };

// How a test print hands its pattern to the driver: the picture itself (an
// ImagePrinter), or encoded as PNG or as JPEG of quality 75.
enum class PatternForm : uint8_t { Image, Png, Jpeg };

// A set of printer models, for the table's columns.
class ModelSet {
 public:
  constexpr ModelSet(std::initializer_list<PrinterModel> models) {
    for (PrinterModel m : models) bits_ |= bit(m);
  }
  constexpr bool has(PrinterModel m) const { return (bits_ & bit(m)) != 0; }

 private:
  static constexpr uint32_t bit(PrinterModel m) {
    const auto n = static_cast<unsigned>(m);
    return n < 32 ? uint32_t{1} << n : 0;
  }
  uint32_t bits_ = 0;
};

using DriverBuilder = Result<std::unique_ptr<Printer>> (*)(const PrinterProfile& profile,
                                                           const ImageProcessingConfig& image_config);

struct DriverRow {
  PrinterDriver driver;
  // The driver's type name, as the service's log lines show it.
  std::string_view type_name;
  // The connection kind the driver speaks, by its stored name.
  std::string_view connection_kind;
  // The printer service's column: the models it builds this driver for.
  ModelSet service_models;
  // The test print's column: the models it prints with this driver when the
  // profile's connection is of `connection_kind`; the pattern's form; the
  // text before the error of a failed connection.
  ModelSet test_print_models;
  PatternForm test_pattern;
  std::string_view test_connect_failure;
  // Checks the connection and the line settings; touches no device.
  DriverBuilder build;
};

std::span<const DriverRow> printer_drivers();

// The printer service's driver for a model; none only for a value outside
// the enumeration.
const DriverRow* service_driver(PrinterModel model);

// The test print's driver for the profile's (connection kind, model); none
// for a pair that cannot be test-printed.
const DriverRow* test_print_driver(const PrinterProfile& profile);

// Builds the printer service's driver for the profile, checking that its
// connection suits that driver. Touches no device.
Result<std::unique_ptr<Printer>> create_printer(const PrinterProfile& profile,
                                                const ImageProcessingConfig& image_config);

}  // namespace lumivista
