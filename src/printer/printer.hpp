// The printer interface every driver implements, the connection state each
// driver keeps, and the factory that builds a driver from a printer profile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "printer/profile.hpp"

namespace lumivista {

struct PrinterStatus {
  enum class Kind : uint8_t { Disconnected, Connecting, Ready, Printing, Error };

  Kind kind = Kind::Disconnected;
  std::string error;  // the text of Error; empty otherwise

  static PrinterStatus disconnected() { return {Kind::Disconnected, {}}; }
  static PrinterStatus connecting() { return {Kind::Connecting, {}}; }
  static PrinterStatus ready() { return {Kind::Ready, {}}; }
  static PrinterStatus printing() { return {Kind::Printing, {}}; }
  static PrinterStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }

  bool is_ready() const { return kind == Kind::Ready; }
  bool operator==(const PrinterStatus&) const = default;
};

// One physical printer. A driver belongs to one thread and is called one
// operation at a time; it prints only when Ready.
class Printer {
 public:
  virtual ~Printer() = default;

  virtual uint8_t kind() const = 0;
  virtual Status connect() = 0;
  // Sets Disconnected; always succeeds.
  virtual Status disconnect() = 0;
  virtual PrinterStatus status() const = 0;
  // Prints an encoded image file `copies` times; a summary text on success.
  virtual Result<std::string> print(std::span<const uint8_t> image_bytes, uint32_t copies) = 0;
  // The job's borderless request and paper size; only the photo printer keeps them.
  virtual void set_borderless(std::optional<bool> borderless) = 0;
  virtual void set_paper_size(std::optional<std::string> paper_size) = 0;
};

// Builds the driver for the profile's model, checking that its connection
// suits that driver. Touches no device.
Result<std::unique_ptr<Printer>> create_printer(const PrinterProfile& profile,
                                                const ImageProcessingConfig& image_config);

}  // namespace lumivista
