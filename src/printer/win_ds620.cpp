/*
 * Prints a picture through the Windows driver by preparing a DEVMODE, opening a device context
 * with it and stretching the bitmap onto one page per copy. The cutter choice goes through a
 * PrintTicket that the driver converts; the result is merged with the driver's settings and then
 * patched byte by byte for paper, cutter and borderless output. WinDs620Printer holds the options
 * and the ready state, and ds620_print_gdi reads them and does the work through the Ds620Device
 * interface. The setters must run before print, since the options are read at its start, and
 * connect must have made the printer ready. Each copy is a document of its own, which lets a
 * partial failure report exactly how many were spooled.
 */
#include "printer/win_ds620.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"

namespace lumivista {

namespace {

constexpr std::string_view kTarget = WinDs620Printer::kLogTarget;

struct PaperRow {
  Ds620PaperSize size;
  std::string_view name;
  std::string_view text;
  std::optional<Ds620PaperDims> dims;
};

constexpr PaperRow kPapers[] = {
    {Ds620PaperSize::W6H4, "W6H4", "6x4", Ds620PaperDims{1016, 1524}},
    {Ds620PaperSize::W6H45, "W6H45", "6x4.5", Ds620PaperDims{1143, 1524}},
    {Ds620PaperSize::W6H6, "W6H6", "6x6", Ds620PaperDims{1524, 1524}},
    {Ds620PaperSize::W6H8, "W6H8", "6x8", Ds620PaperDims{2032, 1524}},
    {Ds620PaperSize::W45H6, "W45H6", "4.5x6", Ds620PaperDims{1524, 1143}},
    {Ds620PaperSize::W4H6, "W4H6", "4x6", Ds620PaperDims{1524, 1016}},
    {Ds620PaperSize::W2H6, "W2H6", "2x6", std::nullopt},
};

const PaperRow& row_of(Ds620PaperSize size) { return kPapers[static_cast<size_t>(size)]; }

// Writes the low byte first, as DEVMODE stores its 16-bit members. The caller must have checked
// that both bytes lie inside the buffer.
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

std::string_view flag(bool v) { return v ? "true" : "false"; }

// The caps are divided by the resolution only when it can be one.
int32_t whole_inches(int32_t dots, int32_t dpi) { return dots / (dpi < 2 ? 1 : dpi); }

}  // namespace

std::string_view ds620_paper_name(Ds620PaperSize size) { return row_of(size).name; }

std::string ds620_paper_text(std::optional<Ds620PaperSize> size) {
  return size ? fmt::format("Some({})", ds620_paper_name(*size)) : std::string("None");
}

// An index past the table gives no paper, and patch_ds620_devmode then leaves the driver's own
// paper setting in force.
std::optional<Ds620PaperSize> ds620_paper_from_index(uint8_t index) {
  if (index >= std::size(kPapers)) return std::nullopt;
  return kPapers[index].size;
}

// Case and spaces do not matter: " 6 X 4 " becomes "6x4" and matches the first row. Anything not
// in the table gives none, not a nearest size.
std::optional<Ds620PaperSize> parse_ds620_paper_size(std::string_view text) {
  std::string norm = text::to_lower(text::trim(text));
  std::erase(norm, ' ');
  for (const auto& p : kPapers) {
    if (norm == p.text) return p.size;
  }
  return std::nullopt;
}

std::optional<Ds620PaperDims> ds620_paper_dims(Ds620PaperSize size) { return row_of(size).dims; }

// States the cutter feature alone; other settings come from the base DEVMODE used in the
// conversion.
std::string ds620_print_ticket(bool cut_2inch) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "xmlns:ns0000=\"http://schemas.microsoft.com/windows/printing/oemdriverpt/DP_DS620/10.0.19041.7291/\" "
      "version=\"1\">\n"
      "  <psf:Feature name=\"ns0000:DocumentCUTTERCONTROL\"><psf:Option name=\"ns0000:{}\"/></psf:Feature>\n"
      "</psf:PrintTicket>",
      cut_2inch ? "CUT_2INCH" : "CUT_STANDARD");
}

// The buffer is larger than the DEVMODE in it, so the true length is read from the structure:
// public size plus driver-private size. With 220 and 1100 it is 1320. A sum beyond the buffer is
// cut to the buffer's size, so the returned length can be used as a span.
size_t merged_devmode_length(std::span<const uint8_t> buffer) {
  // Both bytes of the driver-extra size must be present before they are read; a shorter buffer is
  // returned at its own length.
  if (buffer.size() < kDmDriverExtraOffset + 2) return buffer.size();
  size_t len = size_t{static_cast<uint16_t>(buffer[kDmSizeOffset] | (buffer[kDmSizeOffset + 1] << 8))} +
               size_t{static_cast<uint16_t>(buffer[kDmDriverExtraOffset] | (buffer[kDmDriverExtraOffset + 1] << 8))};
  return len <= buffer.size() ? len : buffer.size();
}

// Edits the DEVMODE in place and never lengthens it. Each group of writes has its own length test,
// so a shorter DEVMODE receives just the settings that fit.
void patch_ds620_devmode(std::span<uint8_t> dm, std::optional<Ds620PaperSize> paper, bool cut_2inch,
                         bool borderless) {
  const size_t len = dm.size();
  if (paper) {
    if (auto dims = ds620_paper_dims(*paper); dims && len >= 85) {
      uint32_t fields = uint32_t{dm[kDmFieldsOffset]} | (uint32_t{dm[kDmFieldsOffset + 1]} << 8) |
                        (uint32_t{dm[kDmFieldsOffset + 2]} << 16) | (uint32_t{dm[kDmFieldsOffset + 3]} << 24);
      // The bits are added to those already set, so the driver's other settings stay valid. A
      // driver regards a DEVMODE member only when its bit is set, so without these the custom size
      // would be ignored.
      fields |= kDmPaperSizeField | kDmPaperLengthField | kDmPaperWidthField;
      for (int i = 0; i < 4; ++i) dm[kDmFieldsOffset + i] = static_cast<uint8_t>(fields >> (8 * i));
      put16(dm, kDmPaperSizeOffset, kDmPaperUser);
      put16(dm, kDmPaperLengthOffset, dims->length);
      put16(dm, kDmPaperWidthOffset, dims->width);
    }
  }
  // The driver-private bytes: the cutter choice is given both here and
  // through the PrintTicket.
  if (len > 276) dm[276] = borderless ? 1 : 0;
  if (len > 282) dm[282] = cut_2inch ? 1 : 0;
  // Holds the opposite of byte 276: borderless gives 1 there and 0 here, bordered gives 0 and 1.
  // The two must change together.
  if (len > 1156) dm[1156] = borderless ? 0 : 1;
  if (len > 1264) dm[1264] = cut_2inch ? 1 : 0;
}

// Compares orientation alone, not size. A 1200x1800 photo on an 1800x1200 area is upright on a
// lying area, so it is turned. In a tie the photo counts as upright and the area does not.
bool ds620_needs_rotation(uint32_t photo_width, uint32_t photo_height, int32_t horz_res, int32_t vert_res) {
  const bool area_upright = horz_res < vert_res;
  const bool photo_upright = photo_width <= photo_height;
  return area_upright != photo_upright;
}

// The pixel at (x, y) moves to (y, w - 1 - x), so the top right corner becomes the top left one.
// Width and height change places, and the channel count is kept.
image::Image rotate_quarter_ccw(const image::Image& img) {
  const uint32_t w = img.width, h = img.height;
  image::Image out = image::Image::filled(h, w, img.channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) std::memcpy(out.at(y, w - 1 - x), img.at(x, y), img.channels);
  }
  return out;
}

BitmapInfoHeader ds620_bitmap_header(uint32_t width, uint32_t height) {
  BitmapInfoHeader h;
  h.width = static_cast<int32_t>(width);
  // A negative height marks the bitmap as top-down, which matches the row order of
  // ds620_bitmap_rows; a positive one would print the photo upside down.
  h.height = -static_cast<int32_t>(height);
  return h;
}

std::vector<uint8_t> ds620_bitmap_rows(const image::Image& rgb) {
  // Bitmap rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16. The
  // padding stays zero.
  const size_t stride = (size_t{3} * rgb.width + 3) & ~size_t{3};
  std::vector<uint8_t> rows(stride * rgb.height, 0);
  for (uint32_t y = 0; y < rgb.height; ++y) {
    uint8_t* t = rows.data() + stride * y;
    for (uint32_t x = 0; x < rgb.width; ++x, t += 3) {
      const uint8_t* s = rgb.at(x, y);
      // Red and blue change places, since a 24-bit Windows bitmap stores blue first.
      t[0] = s[2];
      t[1] = s[1];
      t[2] = s[0];
    }
  }
  return rows;
}

// Takes the smaller of the two scales, so the whole photo shows and its proportions hold, with the
// rest split evenly as margin. A 2400x1600 photo on a 1200x1800 area has scales 0.5 and 1.125; at
// 0.5 it becomes 1200x800, with left 0 and top 500.
FitRect ds620_fit_rect(int32_t horz_res, int32_t vert_res, uint32_t width, uint32_t height) {
  const float scale = std::min(static_cast<float>(horz_res) / static_cast<float>(width),
                               static_cast<float>(vert_res) / static_cast<float>(height));
  FitRect r;
  r.width = static_cast<int32_t>(static_cast<float>(width) * scale);
  r.height = static_cast<int32_t>(static_cast<float>(height) * scale);
  r.left = (horz_res - r.width) / 2;
  r.top = (vert_res - r.height) / 2;
  return r;
}

// The device is kept as a pointer and not owned, so it must outlive the printer.
WinDs620Printer::WinDs620Printer(std::string printer_name, bool cut_2inch, bool borderless, bool auto_rotate,
                                 uint8_t paper_size_index, Ds620Device& device)
    : printer_name_(std::move(printer_name)),
      cut_2inch_(cut_2inch),
      borderless_(borderless),
      auto_rotate_(auto_rotate),
      paper_(ds620_paper_from_index(paper_size_index)),
      device_(&device) {}

Result<std::unique_ptr<WinDs620Printer>> WinDs620Printer::from_profile(const PrinterProfile& profile,
                                                                       Ds620Device& device) {
  const auto* conn = profile.connection.get<Connection::WinSystem>();
  if (!conn) return fail("WinDs620Printer 는 Connection::WinSystem 만 지원 (profile id={})", profile.id);
  // A profile starts with the standard cut, borderless and the driver's paper; set_borderless and
  // set_paper_size change these later. Rotation is on unless the profile turns it off.
  return std::make_unique<WinDs620Printer>(conn->printer_name, false, true, profile.auto_rotate.value_or(true),
                                           kKeepDriverPaper, device);
}

// Contacts no device: it just sets the ready state that print demands. A wrong printer name
// therefore first shows up while printing.
Status WinDs620Printer::connect() {
  status_ = PrinterStatus::ready();
  log::info(kTarget, "[Ds620] 프린터 '{}' 준비 (cut_2inch={})", printer_name_, flag(cut_2inch_));
  return ok();
}

Status WinDs620Printer::disconnect() {
  status_ = PrinterStatus::disconnected();
  return ok();
}

void WinDs620Printer::set_borderless(std::optional<bool> borderless) {
  if (borderless) borderless_ = *borderless;
}

// No value keeps the current paper and cut. A known size sets both, because the cutter follows the
// paper: just 2x6 asks for the 2 inch cut. An unknown size resets both, so the cut of an earlier
// job cannot carry over to this one.
void WinDs620Printer::set_paper_size(std::optional<std::string> paper_size) {
  if (!paper_size) return;
  if (auto size = parse_ds620_paper_size(*paper_size)) {
    paper_ = size;
    cut_2inch_ = *size == Ds620PaperSize::W2H6;
    return;
  }
  log::warn(kTarget, "[Ds620] 알 수 없는 용지 크기: '{}' — 기본값 사용", *paper_size);
  paper_.reset();
  cut_2inch_ = false;
}

PrintResult WinDs620Printer::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  if (!status_.is_ready()) return fail("프린터가 연결되지 않음 — connect() 호출 필요");
  status_ = PrinterStatus::printing();
  log::info(kTarget, "[Ds620] 인쇄 시작: printer={} copies={} cut_2inch={} ({} bytes)", printer_name_, copies,
            flag(cut_2inch_), image_bytes.size());
  auto result = ds620_print_gdi(*this, image_bytes, copies);
  // Set back before the result is looked at, so a failed job leaves the printer ready for the next
  // one without a new connect.
  status_ = PrinterStatus::ready();
  if (!result) return result;
  log::info(kTarget, "[Ds620] {}", *result);
  return fmt::format("DS620 {}매 인쇄 완료", copies);
}

// Runs in four stages: decode, build the DEVMODE, open the device context and fit the orientation,
// then print the copies. Failures in the first three return an error before any document is
// started; from the copy loop on, the result also has to tell how many copies went out.
PrintResult ds620_print_gdi(const WinDs620Printer& printer, std::span<const uint8_t> image_bytes, uint32_t copies) {
  const std::string& name = printer.printer_name();
  const bool cut = printer.cut_2inch();
  const bool borderless = printer.borderless();
  Ds620Device& dev = printer.device();

  auto decoded = image::decode(image_bytes);
  if (!decoded) return undecodable_picture(std::move(decoded.error()));
  // An alpha channel is dropped, not blended.
  image::Image photo = image::to_rgb(*decoded);
  // Frees the decoded pixels, as the RGB copy is all that is used from here on.
  decoded = {};

  std::string ticket = ds620_print_ticket(cut);
  auto provider = dev.pt_open_provider(name, 1);
  if (!provider) return fail(std::move(provider.error().add_context("PTOpenProvider 실패")));
  DeviceHandle stream =
      dev.create_mem_stream(std::span(reinterpret_cast<const uint8_t*>(ticket.data()), ticket.size()));
  // The provider is already open here, so this exit has to close it too. On the normal path it is
  // closed right after the conversion, before the result is judged.
  if (stream == 0) {
    (void)dev.pt_close_provider(*provider);
    return fail("SHCreateMemStream 실패");
  }
  PtConversion conv = dev.pt_convert_print_ticket_to_devmode(*provider, stream, PtBaseDevmode::UserDefault,
                                                             PtScope::Job);
  (void)dev.pt_close_provider(*provider);
  dev.release_stream(stream);
  if (conv.hresult < 0) {
    return fail("PTConvertPrintTicketToDevMode 실패: {} {}", conv.error_message, static_cast<uint32_t>(conv.hresult));
  }
  std::vector<uint8_t> converted = std::move(conv.devmode);
  ticket.clear();
  log::debug(kTarget, "[Ds620] new DEVMODE cut byte [0x11A]=0x{:02X}",
             converted.size() > 282 ? converted[282] : uint8_t{0xFF});

  auto handle = dev.open_printer(name);
  if (!handle) return fail(std::move(handle.error().add_context("OpenPrinter2W 실패")));
  // With empty buffers and no mode flags this call asks for the size the driver needs. A negative
  // answer is clamped to 0, which still leaves an 8192 byte buffer for the merge below.
  const int32_t needed = dev.document_properties(*handle, name, {}, {}, 0);
  // A DEVMODE is at most 2 x 65535 bytes (two 16-bit sizes), so a larger
  // answer cannot be needed.
  const int64_t n = std::clamp<int64_t>(needed, 0, 2 * 65535);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max<int64_t>(2 * n + 8192, 4096)), 0);
  // The converted DEVMODE goes in and the driver writes a complete one out. Patching has to follow
  // this call, since the output would replace anything written earlier.
  const int32_t merged_rc = dev.document_properties(*handle, name, buffer, converted, kDmInBuffer | kDmOutBuffer);
  (void)dev.close_printer(*handle);
  if (merged_rc < 0) return fail("DocumentPropertiesW merge 실패: {}", merged_rc);

  // Cut to the real length, so the length tests in the patch see the DEVMODE and not the spare
  // room behind it.
  std::span<uint8_t> merged(buffer.data(), merged_devmode_length(buffer));
  patch_ds620_devmode(merged, printer.paper_size(), cut, borderless);
  log::info(kTarget, "[Ds620] DEVMODE cut=[0x{:02X}] borderless=[0x{:02X}/{:02X}] paper={} (cut_2inch={} borderless={})",
            cut ? 1 : 0, borderless ? 1 : 0, borderless ? 0 : 1, ds620_paper_text(printer.paper_size()), flag(cut),
            flag(borderless));

  // The settings take effect here, so the DEVMODE must be finished by now. Every way out of the
  // copy loop leads to the delete_dc after it.
  DeviceHandle dc = dev.create_dc("WINSPOOL", name, merged);
  if (dc == 0) return fail("CreateDCW 실패: printer={}", name);

  const int32_t phys_w = dev.get_device_caps(dc, DeviceCap::PhysicalWidth);
  const int32_t phys_h = dev.get_device_caps(dc, DeviceCap::PhysicalHeight);
  const int32_t dpi_x = dev.get_device_caps(dc, DeviceCap::LogPixelsX);
  const int32_t dpi_y = dev.get_device_caps(dc, DeviceCap::LogPixelsY);
  const int32_t horz = dev.get_device_caps(dc, DeviceCap::HorzRes);
  const int32_t vert = dev.get_device_caps(dc, DeviceCap::VertRes);
  log::debug(kTarget, "[Ds620] DC physical={}×{}px @{}x{}dpi  printable={}×{} cut_2inch={}", phys_w, phys_h, dpi_x,
             dpi_y, horz, vert, flag(cut));
  log::info(kTarget, "[Ds620] PAPER {}×{}px printable={}×{} ({}×{} inch @{}dpi)", phys_w, phys_h, horz, vert,
            whole_inches(horz, dpi_x), whole_inches(vert, dpi_y), dpi_x);

  {
    const int32_t area_w = dev.get_device_caps(dc, DeviceCap::HorzRes);
    const int32_t area_h = dev.get_device_caps(dc, DeviceCap::VertRes);
    if (printer.auto_rotate() && ds620_needs_rotation(photo.width, photo.height, area_w, area_h)) {
      image::Image turned = rotate_quarter_ccw(photo);
      log::info(kTarget, "[Ds620] 용지 방향 맞춤 회전(270): {}×{} → {}×{}", photo.width, photo.height, turned.width,
                turned.height);
      photo = std::move(turned);
    }
  }

  // Built once, after any rotation, and reused for each copy; built earlier, the header would
  // carry the unturned size.
  const BitmapInfoHeader header = ds620_bitmap_header(photo.width, photo.height);
  const std::vector<uint8_t> rows = ds620_bitmap_rows(photo);
  const auto started = std::chrono::steady_clock::now();

  uint32_t completed = 0;
  bool stopped = false;
  for (uint32_t copy = 1; copy <= copies; ++copy) {
    // Checked between copies, so a copy already begun is carried through and counted.
    if (printer.stop_requested()) {
      log::warn(kTarget, "[Ds620] {} (copy {})", kStoppedText, copy);
      stopped = true;
      break;
    }
    DocInfo info;
    info.doc_name = std::string(WinDs620Printer::kDocumentName);
    if (dev.start_doc(dc, info) <= 0) {
      log::warn(kTarget, "[Ds620] StartDocW 실패 (copy {})", copy);
      break;
    }
    if (dev.start_page(dc) <= 0) {
      log::warn(kTarget, "[Ds620] StartPage 실패 (copy {})", copy);
      // The document was opened, so it is ended before leaving, but the copy is not counted.
      dev.end_doc(dc);
      break;
    }
    const int32_t page_w = dev.get_device_caps(dc, DeviceCap::HorzRes);
    const int32_t page_h = dev.get_device_caps(dc, DeviceCap::VertRes);
    log::debug(kTarget, "[Ds620] printable area: {}×{} dots, image: {}×{}", page_w, page_h, photo.width,
               photo.height);
    const FitRect fit = ds620_fit_rect(page_w, page_h, photo.width, photo.height);

    auto dib = dev.create_dib_section(header, kDibRgbColors);
    if (!dib) {
      log::warn(kTarget, "[Ds620] CreateDIBSection 실패: {}", dib.error().full());
      // Aborted and not ended, because ending it would hand the spooler a page with no picture.
      dev.abort_doc(dc);
      break;
    }
    // The smaller size bounds the copy, so neither buffer is overrun if the two lengths differ.
    std::memcpy(dib->bits.data(), rows.data(), std::min(rows.size(), dib->bits.size()));
    DeviceHandle mem = dev.create_compatible_dc(dc);
    DeviceHandle previous = dev.select_object(mem, dib->bitmap);
    // Halftone mode blends source pixels when the photo is scaled, where the plain modes would
    // drop some of them.
    dev.set_stretch_blt_mode(dc, kHalftone);
    dev.stretch_blt(dc, fit.left, fit.top, fit.width, fit.height, mem, 0, 0, static_cast<int32_t>(photo.width),
                    static_cast<int32_t>(photo.height), kSrcCopy);
    // The bitmap has to be out of the memory context before it is deleted, as GDI does not delete
    // a bitmap that is still selected.
    dev.select_object(mem, previous);
    dev.delete_dc(mem);
    dev.delete_object(dib->bitmap);
    dev.end_page(dc);
    // The page reaches the spooler only when its document ends: a copy whose
    // document did not end was not printed.
    if (dev.end_doc(dc) <= 0) {
      log::warn(kTarget, "[Ds620] EndDoc 실패 (copy {})", copy);
      break;
    }
    ++completed;
  }
  dev.delete_dc(dc);

  // The count decides what is still owed. If three copies are asked for and the second fails to
  // end, completed is 1 and two remain. A stop seen at the top of the loop is reported without an
  // error.
  if (stopped) return stopped_print(completed);
  // Once the stop has come, a copy that failed counts as not printed and the
  // copies before it as printed.
  if (completed < copies && printer.stop_requested()) {
    return stopped_print(completed, Error("DS620 GDI 인쇄 실패"));
  }
  // The copies whose documents ended reached the spooler: the job is given
  // back owing only the rest.
  if (completed < copies) return failed_after_copies(completed, Error("DS620 GDI 인쇄 실패"));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return fmt::format("PRINT_OK copies={} printer={} elapsed_ms={}", copies, name, elapsed.count());
}

}  // namespace lumivista
