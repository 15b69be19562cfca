// The DS620 photo printer: the cutter chosen through a PrintTicket, the paper,
// borderless and cut bytes written into the merged DEVMODE, and the photo
// drawn fitted and centred on a printer device context, one document per copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "image_proc/image.hpp"
#include "printer/ds620_device.hpp"
#include "printer/printer.hpp"
#include "printer/profile.hpp"

namespace lumivista {

enum class Ds620PaperSize : uint8_t { W6H4, W6H45, W6H6, W6H8, W45H6, W4H6, W2H6 };

// "W6H4", ...
std::string_view ds620_paper_name(Ds620PaperSize size);
// "Some(W6H4)" or "None", as the log lines show it.
std::string ds620_paper_text(std::optional<Ds620PaperSize> size);
// Index 0..6 in declared order; 7 (or more) leaves the driver's paper.
std::optional<Ds620PaperSize> ds620_paper_from_index(uint8_t index);
// The paper text of a job ("6x4", " 2 X 6 ", ...); none when it names no size.
std::optional<Ds620PaperSize> parse_ds620_paper_size(std::string_view text);

// dmPaperLength and dmPaperWidth in tenths of a millimetre; none for W2H6,
// whose paper the driver keeps.
struct Ds620PaperDims {
  uint16_t length, width;
};
std::optional<Ds620PaperDims> ds620_paper_dims(Ds620PaperSize size);

// The job's PrintTicket: the cutter feature with CUT_2INCH or CUT_STANDARD.
std::string ds620_print_ticket(bool cut_2inch);

// The length of a merged DEVMODE in `buffer`: dmSize + dmDriverExtra when
// that fits, else the whole buffer.
size_t merged_devmode_length(std::span<const uint8_t> buffer);
// Writes the paper fields and the private borderless and cut bytes, each
// only where the length allows it.
void patch_ds620_devmode(std::span<uint8_t> devmode, std::optional<Ds620PaperSize> paper, bool cut_2inch,
                         bool borderless);

// Whether a photo must be turned to the shape of the printable area.
bool ds620_needs_rotation(uint32_t photo_width, uint32_t photo_height, int32_t horz_res, int32_t vert_res);
// A quarter turn counter-clockwise: (x, y) moves to (y, w - 1 - x).
image::Image rotate_quarter_ccw(const image::Image& img);

// The 24-bit top-down bitmap of a photo: its header and its BGR rows.
BitmapInfoHeader ds620_bitmap_header(uint32_t width, uint32_t height);
std::vector<uint8_t> ds620_bitmap_rows(const image::Image& rgb);

struct FitRect {
  int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const FitRect&) const = default;
};
// As large as the printable area allows, keeping the proportions, centred.
FitRect ds620_fit_rect(int32_t horz_res, int32_t vert_res, uint32_t width, uint32_t height);

class WinDs620Printer final : public Printer {
 public:
  static constexpr std::string_view kLogTarget = "lumivista::printer::win_ds620";
  static constexpr std::string_view kDocumentName = "LumiVista DS620";
  static constexpr uint8_t kKeepDriverPaper = 7;

  WinDs620Printer(std::string printer_name, bool cut_2inch, bool borderless, bool auto_rotate,
                  uint8_t paper_size_index = kKeepDriverPaper, Ds620Device& device = Ds620Device::system());

  // For model dnp_ds620 with a win_system connection: no 2-inch cut,
  // borderless, auto-rotate from the profile (on when absent), driver paper.
  static Result<std::unique_ptr<WinDs620Printer>> from_profile(const PrinterProfile& profile,
                                                               Ds620Device& device = Ds620Device::system());

  uint8_t kind() const override { return 5; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override { return status_; }
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool> borderless) override;
  void set_paper_size(std::optional<std::string> paper_size) override;

  const std::string& printer_name() const { return printer_name_; }
  bool cut_2inch() const { return cut_2inch_; }
  bool borderless() const { return borderless_; }
  bool auto_rotate() const { return auto_rotate_; }
  std::optional<Ds620PaperSize> paper_size() const { return paper_; }
  Ds620Device& device() const { return *device_; }

 private:
  std::string printer_name_;
  bool cut_2inch_, borderless_, auto_rotate_;
  std::optional<Ds620PaperSize> paper_;
  Ds620Device* device_;
  PrinterStatus status_;
};

// The job itself; "PRINT_OK copies=.. printer=.. elapsed_ms=.." on success.
PrintResult ds620_print_gdi(const WinDs620Printer& printer, std::span<const uint8_t> image_bytes, uint32_t copies);

}  // namespace lumivista
