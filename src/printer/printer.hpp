// The printer interface every driver implements and the connection state each
// driver keeps. printer/factory builds a driver from a printer profile.
#pragma once

#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"

namespace lumivista {

namespace image {
struct Image;
}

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

  // The worker's stop flag. A driver whose job has many copies looks at it
  // between copies and gives the rest of the job up once it is set, failing
  // with stopped_print; a copy it is sending is always finished, so no
  // picture is cut in half.
  void set_stop_flag(std::shared_ptr<const std::atomic<bool>> stop) { stop_ = std::move(stop); }
  bool stop_requested() const { return stop_ && stop_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// A driver whose pipeline starts from pixels (the thermal printers): it also
// takes a picture already decoded, which is then printed as `print` would
// print the same picture read from a file.
class ImagePrinter : public Printer {
 public:
  virtual Result<std::string> print_image(const image::Image& img, uint32_t copies) = 0;
};

// What a failed print says of the picture, as against the printer. A fault
// of the picture is the outermost line of the print error, over the lines
// that tell why; any other failure is the printer's (its port, its paper, its
// settings), which another try may mend.
enum class PictureFault : uint8_t {
  None,
  // The picture cannot be decoded: no printer can ever print it.
  Undecodable,
  // The picture cannot be printed at this printer's width: it comes to no
  // rows, to more rows than the printer's wire format holds or to more
  // pixels than the pipeline makes. No other try on this printer can mend
  // that; a printer of another width may print it.
  NotPrintableHere,
};

inline constexpr std::string_view kImageDecodeFailedText = "이미지 디코딩 실패";
inline constexpr std::string_view kNotPrintableHereText = "이 프린터로 인쇄할 수 없는 이미지";

// A driver's refusal of a picture it can never print, marked as such.
inline Error not_printable_here(Error refusal) {
  refusal.add_context(std::string(kNotPrintableHereText));
  return refusal;
}

inline PictureFault picture_fault(const Error& print_error) {
  const std::string& outer = print_error.to_string();
  if (outer == kImageDecodeFailedText) return PictureFault::Undecodable;
  if (outer == kNotPrintableHereText) return PictureFault::NotPrintableHere;
  return PictureFault::None;
}

// A job given up because its worker is stopping.
inline constexpr std::string_view kStoppedText = "종료 요청으로 인쇄 중단";

// The line under kStoppedText that counts the copies printed ("3매 인쇄됨").
inline constexpr std::string_view kCopiesPrintedUnit = "매 인쇄됨";

// A print the stop flag ended before its last copy: kStoppedText over the
// number of copies that went out whole, over what cut the copy in hand short
// when anything did once the stop had come (a write given up after its
// time-out). Such a copy is not among those printed: the worker gives the job
// back owing the rest.
inline Error stopped_print(uint32_t copies_printed, std::optional<Error> cut_short = std::nullopt) {
  Error e = cut_short ? std::move(*cut_short) : Error();
  e.add_context(fmt::format("{}{}", copies_printed, kCopiesPrintedUnit));
  e.add_context(std::string(kStoppedText));
  return e;
}

// The copies a print that failed with stopped_print had printed; none for
// every other failure.
inline std::optional<uint32_t> copies_printed_before_stop(const Error& print_error) {
  const auto& chain = print_error.chain();
  if (chain.size() < 2 || chain[0] != kStoppedText) return std::nullopt;
  std::string_view count = chain[1];
  if (!count.ends_with(kCopiesPrintedUnit)) return std::nullopt;
  count.remove_suffix(kCopiesPrintedUnit.size());
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size()) return std::nullopt;
  return n;
}

}  // namespace lumivista
