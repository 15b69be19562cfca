// The printer interface every driver implements and the connection state each
// driver keeps. printer/factory builds a driver from a printer profile.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What a failed print says of the picture, as against the printer. Any
// failure that is not the picture's is the printer's (its port, its paper,
// its settings), which another try may mend.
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
// A job given up because its worker is stopping.
inline constexpr std::string_view kStoppedText = "종료 요청으로 인쇄 중단";
// The line under kStoppedText that counts the copies printed ("3매 인쇄됨").
inline constexpr std::string_view kCopiesPrintedUnit = "매 인쇄됨";

// A failed print: its text, the driver's lines with any that a layer on the
// way added above them, and beside it as values what the worker acts on (a
// fault of the picture, the copies out before a stop or a failure), so no
// wording and no added line changes what is printed. Made by the functions
// below; any other error is a failure of the printer's.
class PrintError {
 public:
  PrintError(Error text) : text_(std::move(text)) {}

  PictureFault fault() const { return fault_; }
  // The copies out before a stop ended the print; none for any other failure.
  std::optional<uint32_t> copies_printed_before_stop() const { return copies_printed_before_stop_; }
  // The copies a driver that sends them one by one handed over whole before
  // it failed for the printer's sake; none where the driver does not tell.
  std::optional<uint32_t> copies_handed_over() const { return copies_handed_over_; }
  // What the fault or the stop stands on: the decoder's or the driver's
  // lines under the fault's own, or what cut the copy in hand short; for a
  // failure of the printer's, what its driver gave as the cause. Empty for
  // any other failure and for a stop between two copies.
  const Error& cause() const { return cause_; }

  // The text.
  const std::string& to_string() const { return text_.to_string(); }
  const std::vector<std::string>& chain() const { return text_.chain(); }
  std::string full() const { return text_.full(); }
  // Adds an outer line to the text; the values stay as they are.
  PrintError& add_context(std::string line) {
    text_.add_context(std::move(line));
    return *this;
  }

 private:
  friend PrintError picture_fault_error(PictureFault fault, Error why);
  friend PrintError stopped_print(uint32_t copies_printed, std::optional<Error> cut_short);
  friend PrintError failed_after_copies(uint32_t copies_handed_over, Error why, Error cause);

  Error text_;
  PictureFault fault_ = PictureFault::None;
  std::optional<uint32_t> copies_printed_before_stop_;
  std::optional<uint32_t> copies_handed_over_;
  Error cause_;
};

// A picture no try can print (Undecodable) or none on this printer
// (NotPrintableHere): the fault's own line over `why`.
inline PrintError picture_fault_error(PictureFault fault, Error why) {
  Error text = why;
  text.add_context(std::string(fault == PictureFault::Undecodable ? kImageDecodeFailedText : kNotPrintableHereText));
  PrintError e(std::move(text));
  e.fault_ = fault;
  e.cause_ = std::move(why);
  return e;
}
// A driver's refusal of a picture it can never print.
inline PrintError not_printable_here(Error refusal) {
  return picture_fault_error(PictureFault::NotPrintableHere, std::move(refusal));
}
// A picture that cannot be decoded, over the decoder's error.
inline PrintError undecodable_picture(Error why) { return picture_fault_error(PictureFault::Undecodable, std::move(why)); }

// A print the stop flag ended before its last copy, after `copies_printed`
// copies went out whole; `cut_short` is what cut the copy in hand short once
// the stop had come (a write given up after its time-out), a copy that is
// not among those printed. The text: kStoppedText over "{n}매 인쇄됨" over
// that. The worker gives the job back owing the rest.
inline PrintError stopped_print(uint32_t copies_printed, std::optional<Error> cut_short = std::nullopt) {
  Error text = cut_short ? *cut_short : Error();
  text.add_context(fmt::format("{}{}", copies_printed, kCopiesPrintedUnit));
  text.add_context(std::string(kStoppedText));
  PrintError e(std::move(text));
  e.copies_printed_before_stop_ = copies_printed;
  if (cut_short) e.cause_ = std::move(*cut_short);
  return e;
}

// A print that failed for the printer's sake (its line, its paper) after
// `copies_handed_over` copies went out whole; the text is `why` as it
// stands, and `cause`, when given, what its first line stands on where that
// line alone does not say (a record the driver refused). The worker gives
// the job back owing the rest, and the failure stays a failure.
inline PrintError failed_after_copies(uint32_t copies_handed_over, Error why, Error cause = Error()) {
  PrintError e(std::move(why));
  e.copies_handed_over_ = copies_handed_over;
  e.cause_ = std::move(cause);
  return e;
}

// What a print gives: a summary text, or how it failed.
class [[nodiscard]] PrintResult : public std::expected<std::string, PrintError> {
  using Base = std::expected<std::string, PrintError>;

 public:
  using Base::Base;
  PrintResult(Base b) : Base(std::move(b)) {}
  PrintResult(PrintError e) : Base(std::unexpect, std::move(e)) {}
  PrintResult(Error e) : Base(std::unexpect, std::move(e)) {}

  // Adds a line above the text of a failure.
  PrintResult context(std::string line) && {
    if (!this->has_value()) this->error().add_context(std::move(line));
    return std::move(*this);
  }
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
  virtual PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) = 0;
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
  virtual PrintResult print_image(const image::Image& img, uint32_t copies) = 0;
};

}  // namespace lumivista
