/*
 * Emulates in memory the Windows print-ticket, spooler and GDI calls behind a DS620 print, and
 * hands the finished page to CUPS as a PNG. A ticket stream becomes a DEVMODE, create_dc turns the
 * DEVMODE into page geometry, and stretch_blt copies a bitmap selected in a memory context onto
 * that page. The page calls must come in the order start_doc, start_page, stretch_blt, end_page,
 * end_doc; the last one submits. Streams, contexts, bitmaps and the rest sit in one handle map
 * guarded by `m_`, and a handle works only in calls meant for its kind.
 */
#include "printer/ds620_device.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/log.hpp"
#include "image_proc/resample.hpp"
#include "platform/spooler.hpp"

namespace lumivista {

namespace {

constexpr std::string_view kTarget = "lumivista::printer::win_ds620";
constexpr std::string_view kPsfNamespace =
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"";
constexpr std::string_view kCutterFeature = "name=\"ns0000:DocumentCUTTERCONTROL\"";
constexpr int32_t kPrintTicketFormatError = static_cast<int32_t>(0x80040003u);
// What a fresh memory device context holds before a bitmap is selected.
constexpr DeviceHandle kStockBitmap = 0xFFFF'FFFF'0000'0001ull;

// Little-endian, whatever the host: the bytes F4 05 read as 0x05F4, which is 1524. There is no
// bounds check here or in the three helpers below, so the caller must have checked the buffer's
// size.
uint16_t rd16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t rd32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}
void wr16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void wr32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kTotalSize = size_t{EmulatedDs620Device::kPublicSize} + EmulatedDs620Device::kDriverExtra;

// The length is tested first, so the two header reads stay inside the buffer. A DEVMODE that
// passes can be read at the fixed offsets used below, private bytes included; bytes beyond the
// total size are tolerated.
bool is_own_devmode(std::span<const uint8_t> dm) {
  return dm.size() >= kTotalSize && rd16(dm, kDmSizeOffset) == EmulatedDs620Device::kPublicSize &&
         rd16(dm, kDmDriverExtraOffset) == EmulatedDs620Device::kDriverExtra;
}

// 1016 gives "101.6". Meant for non-negative values, since a minus sign would also show up after
// the point.
std::string tenths_mm(int32_t v) { return fmt::format("{}.{}", v / 10, v % 10); }

}  // namespace

// One struct serves every handle kind; `kind` decides which fields mean anything, and find()
// checks it before giving the object out.
struct EmulatedDs620Device::Object {
  enum Kind { Provider = 1, Stream, Printer, Dc, MemDc, Bitmap };
  int kind = 0;
  std::string printer;
  std::vector<uint8_t> bytes;  // a stream's contents, a bitmap's pixels

  // Device context: the page as its DEVMODE chose it.
  int32_t phys_w = 0, phys_h = 0, off_x = 0, off_y = 0, horz = 0, vert = 0;
  std::string media, cutter;
  // `in_page` is set only inside an open document, and ending or aborting the document clears
  // both.
  bool in_doc = false, in_page = false;
  std::string title;
  image::Image page;
  // Holds the encoded page between end_page and end_doc. While it is set, start_page refuses,
  // which limits a document to one page.
  std::optional<std::string> page_png;
  int32_t stretch_mode = 1;

  // A handle and not a pointer, so stretch_blt looks the bitmap up again on each call.
  DeviceHandle selected = kStockBitmap;  // memory device context
  BitmapInfoHeader header;               // bitmap
};

EmulatedDs620Device::Backend EmulatedDs620Device::cups_backend() {
  Backend b;
  b.printer_exists = [](const std::string& name) { return spooler_printer_exists(name); };
  b.submit = [](const EmulatedPageJob& job) -> Result<int> {
    SpoolerDocument doc{job.title, "page.png", "image/png", {}};
    // The page image already has its full size in dots with the margins drawn in, so the
    // resolution is passed along and scaling is turned off to keep the print at its true size.
    doc.options = {{"media", job.media}, {"cutter", job.cutter}, {"ppi", std::to_string(job.dpi)},
                   {"print-scaling", "none"}};
    auto png = std::span(reinterpret_cast<const uint8_t*>(job.png.data()), job.png.size());
    return submit_spooler_bytes(job.printer, doc, png);
  };
  return b;
}

// A function-local static: built on the first call, even when threads race for it, and shared by
// the whole process.
Ds620Device& Ds620Device::system() {
  static EmulatedDs620Device device;
  return device;
}

EmulatedDs620Device::EmulatedDs620Device(Backend backend) : backend_(std::move(backend)) {}
EmulatedDs620Device::~EmulatedDs620Device() = default;

// The buffer starts zeroed, so whatever is not set below reads as 0.
std::vector<uint8_t> EmulatedDs620Device::default_devmode(std::string_view printer_name) {
  std::vector<uint8_t> dm(kTotalSize, 0);
  std::span<uint8_t> b(dm);
  // dmDeviceName: up to 31 UTF-16 units; the name is ASCII-folded here, as
  // nothing reads it back.
  for (size_t i = 0; i < printer_name.size() && i < 31; ++i) {
    auto c = static_cast<unsigned char>(printer_name[i]);
    wr16(b, 2 * i, c < 0x80 ? c : '?');
  }
  wr16(b, 64, 0x0401);  // dmSpecVersion
  wr16(b, 66, 0x0100);  // dmDriverVersion
  wr16(b, kDmSizeOffset, kPublicSize);
  wr16(b, kDmDriverExtraOffset, kDriverExtra);
  // The paper length and width bits are left out, so create_dc ignores the two measures written
  // below until a caller sets those bits or picks the user-defined paper size.
  wr32(b, kDmFieldsOffset, kDmOrientationField | kDmPaperSizeField | 0x100 /*copies*/ | 0x400 /*quality*/ |
                                 0x2000 /*y resolution*/);
  wr16(b, kDmOrientationOffset, 1);
  wr16(b, kDmPaperSizeOffset, kPaperPc4x6);
  wr16(b, kDmPaperLengthOffset, 1524);
  wr16(b, kDmPaperWidthOffset, 1016);
  wr16(b, 86, 1);     // dmCopies
  wr16(b, 90, kDpi);  // dmPrintQuality
  wr16(b, 96, kDpi);  // dmYResolution
  // Private part: bordered, standard cut.
  b[276] = 0;
  // create_dc reads this byte for the cutter: 1 means the 2 inch cut, anything else the standard
  // one.
  b[282] = 0;
  b[1156] = 1;
  b[1264] = 0;
  return dm;
}

// The caller must hold `m_`. Handles count upward and are not handed out again, so a stale one
// fails in find() instead of reaching a newer object.
DeviceHandle EmulatedDs620Device::add(std::unique_ptr<Object> object) {
  DeviceHandle h = next_++;
  objects_.emplace(h, std::move(object));
  return h;
}

// Gives null for an unknown handle and for one of another kind. The caller must hold `m_` and use
// the pointer only while holding it, as another thread may erase the object afterwards.
EmulatedDs620Device::Object* EmulatedDs620Device::find(DeviceHandle h, int kind) {
  auto it = objects_.find(h);
  return it != objects_.end() && it->second->kind == kind ? it->second.get() : nullptr;
}

size_t EmulatedDs620Device::live_objects() const {
  std::lock_guard l(m_);
  return objects_.size();
}

Result<DeviceHandle> EmulatedDs620Device::pt_open_provider(std::string_view printer_name, uint32_t version) {
  if (version != 1) return fail("The parameter is incorrect. (0x80070057)");
  std::string name(printer_name);
  // The backend is asked before the lock is taken, so a slow spooler does not hold up calls on
  // other handles.
  if (!backend_.printer_exists(name)) return fail("The printer name is invalid: '{}' (0x80070709)", name);
  auto o = std::make_unique<Object>();
  o->kind = Object::Provider;
  o->printer = std::move(name);
  std::lock_guard l(m_);
  return add(std::move(o));
}

Status EmulatedDs620Device::pt_close_provider(DeviceHandle provider) {
  std::lock_guard l(m_);
  if (!find(provider, Object::Provider)) return fail("The handle is invalid. (0x80070006)");
  objects_.erase(provider);
  return ok();
}

DeviceHandle EmulatedDs620Device::create_mem_stream(std::span<const uint8_t> bytes) {
  auto o = std::make_unique<Object>();
  o->kind = Object::Stream;
  // The stream keeps its own copy; the caller's buffer may go once this returns.
  o->bytes.assign(bytes.begin(), bytes.end());
  std::lock_guard l(m_);
  return add(std::move(o));
}

void EmulatedDs620Device::release_stream(DeviceHandle stream) {
  std::lock_guard l(m_);
  if (find(stream, Object::Stream)) objects_.erase(stream);
}

// Matches text and parses no XML. It starts from the printer's default DEVMODE and changes only
// the cutter bytes; a ticket without the cutter feature therefore means the standard cut.
PtConversion EmulatedDs620Device::pt_convert_print_ticket_to_devmode(DeviceHandle provider, DeviceHandle stream,
                                                                     PtBaseDevmode, PtScope) {
  std::lock_guard l(m_);
  Object* p = find(provider, Object::Provider);
  Object* s = find(stream, Object::Stream);
  if (!p || !s) return {static_cast<int32_t>(0x80070006u), {}, "The handle is invalid."};
  std::string_view ticket(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
  // The match is exact at both ends: a byte order mark before "<?xml" or a newline after the
  // closing tag is enough to have the ticket refused.
  if (!ticket.starts_with("<?xml") || ticket.find("<psf:PrintTicket") == std::string_view::npos ||
      ticket.find(kPsfNamespace) == std::string_view::npos ||
      !ticket.ends_with("</psf:PrintTicket>")) {
    return {kPrintTicketFormatError, {}, "The PrintTicket is not well-formed."};
  }
  std::vector<uint8_t> dm = default_devmode(p->printer);
  if (size_t f = ticket.find(kCutterFeature); f != std::string_view::npos) {
    if (ticket.find("xmlns:ns0000=\"http://schemas.microsoft.com/windows/printing/oemdriverpt/DP_DS620/") ==
        std::string_view::npos) {
      return {kPrintTicketFormatError, {}, "The namespace prefix ns0000 is not declared."};
    }
    // The search runs from the feature to the end of the ticket and tries the 2 inch option first,
    // so that one wins if both names appear. A feature with neither option is an error, not a
    // silent standard cut.
    std::string_view rest = ticket.substr(f);
    if (rest.find("name=\"ns0000:CUT_2INCH\"") != std::string_view::npos) {
      dm[282] = 1;
      dm[1264] = 1;
    } else if (rest.find("name=\"ns0000:CUT_STANDARD\"") == std::string_view::npos) {
      return {kPrintTicketFormatError, {}, "DocumentCUTTERCONTROL has no option this driver knows."};
    }
  }
  return {0, std::move(dm), {}};
}

Result<DeviceHandle> EmulatedDs620Device::open_printer(std::string_view printer_name) {
  std::string name(printer_name);
  if (!backend_.printer_exists(name)) return fail("The printer name is invalid: '{}' (1801)", name);
  auto o = std::make_unique<Object>();
  o->kind = Object::Printer;
  o->printer = std::move(name);
  std::lock_guard l(m_);
  return add(std::move(o));
}

Status EmulatedDs620Device::close_printer(DeviceHandle printer) {
  std::lock_guard l(m_);
  if (!find(printer, Object::Printer)) return fail("The handle is invalid. (6)");
  objects_.erase(printer);
  return ok();
}

// Meant to be called twice: mode 0 returns the size to allocate, then a call with kDmOutBuffer
// fills the buffer. Returns -1 for a bad handle, a missing output flag or a buffer that is too
// small.
int32_t EmulatedDs620Device::document_properties(DeviceHandle printer, std::string_view, std::span<uint8_t> out,
                                                 std::span<const uint8_t> in, uint32_t mode) {
  std::lock_guard l(m_);
  Object* p = find(printer, Object::Printer);
  if (!p) return -1;
  // Answered before the buffers are looked at, so both may be empty here.
  if (mode == 0) return static_cast<int32_t>(kTotalSize);
  if (!(mode & kDmOutBuffer) || out.size() < kTotalSize) return -1;
  std::vector<uint8_t> merged = default_devmode(p->printer);
  // A DEVMODE of this driver is taken whole; anything else leaves the defaults.
  if ((mode & kDmInBuffer) && is_own_devmode(in)) std::copy_n(in.begin(), kTotalSize, merged.begin());
  std::copy(merged.begin(), merged.end(), out.begin());
  return 1;  // IDOK
}

// Fixes the page's geometry, media and cutter for the life of the context; later changes to the
// caller's DEVMODE have no effect. Returns 0 for another driver name or an unknown printer.
DeviceHandle EmulatedDs620Device::create_dc(std::string_view driver, std::string_view device,
                                            std::span<const uint8_t> devmode) {
  std::string name(device);
  if (driver != "WINSPOOL" || !backend_.printer_exists(name)) return 0;
  // Either branch leaves at least the total size in `dm`, which the reads of private bytes 276 and
  // 282 below rely on.
  std::vector<uint8_t> dm = is_own_devmode(devmode) ? std::vector<uint8_t>(devmode.begin(), devmode.end())
                                                    : default_devmode(name);
  std::span<const uint8_t> b(dm);
  const uint32_t fields = rd32(b, kDmFieldsOffset);
  int32_t length = 1524, width = 1016;  // 4 x 6 inches, upright
  if ((fields & kDmPaperSizeField) && rd16(b, kDmPaperSizeOffset) == kDmPaperUser) {
    length = rd16(b, kDmPaperLengthOffset);
    width = rd16(b, kDmPaperWidthOffset);
  }
  // An explicit length or width bit overrides the measure chosen by paper size, each on its own.
  if (fields & kDmPaperLengthField) length = rd16(b, kDmPaperLengthOffset);
  if (fields & kDmPaperWidthField) width = rd16(b, kDmPaperWidthOffset);
  // The printer takes 2 to 8 inch media.
  if (length < 508 || length > 2032 || width < 508 || width > 2032) length = 1524, width = 1016;
  // Swapped after the range check, so a landscape 4 x 6 page becomes 1524 wide and 1016 long, in
  // tenths of a millimetre.
  if ((fields & kDmOrientationField) && rd16(b, kDmOrientationOffset) == 2) std::swap(length, width);

  auto o = std::make_unique<Object>();
  o->kind = Object::Dc;
  o->printer = std::move(name);
  // Tenths of a millimetre to dots, 254 to the inch; adding 127 rounds to the nearest dot. At 300
  // dots per inch, 1016 would give (304800 + 127) / 254 = 1200.
  o->phys_w = (width * static_cast<int32_t>(kDpi) + 127) / 254;
  o->phys_h = (length * static_cast<int32_t>(kDpi) + 127) / 254;
  const bool borderless = dm[276] == 1;
  const int32_t margin = borderless ? 0 : kMarginDots;
  o->off_x = o->off_y = margin;
  // The margin comes off both sides, so the printable area is centred on the physical page.
  o->horz = o->phys_w - 2 * margin;
  o->vert = o->phys_h - 2 * margin;
  // Built from the measures after any swap: the default page gives "Custom.101.6x152.4mm".
  o->media = fmt::format("Custom.{}x{}mm", tenths_mm(width), tenths_mm(length));
  o->cutter = dm[282] == 1 ? "2inch" : "standard";
  std::lock_guard l(m_);
  return add(std::move(o));
}

// HorzRes and VertRes are the printable area, the physical values the whole sheet; they agree only
// when borderless. A bad handle gives 0.
int32_t EmulatedDs620Device::get_device_caps(DeviceHandle dc, DeviceCap cap) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d) return 0;
  switch (cap) {
    case DeviceCap::HorzRes: return d->horz;
    case DeviceCap::VertRes: return d->vert;
    case DeviceCap::LogPixelsX:
    case DeviceCap::LogPixelsY: return static_cast<int32_t>(kDpi);
    case DeviceCap::PhysicalWidth: return d->phys_w;
    case DeviceCap::PhysicalHeight: return d->phys_h;
  }
  return 0;
}

// Takes printer and memory contexts alike. A document still open goes with its context and is not
// submitted; a bitmap selected in a memory context stays alive and needs its own delete_object.
bool EmulatedDs620Device::delete_dc(DeviceHandle dc) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d) d = find(dc, Object::MemDc);
  if (!d) return false;
  objects_.erase(dc);
  return true;
}

int32_t EmulatedDs620Device::start_doc(DeviceHandle dc, const DocInfo& info) {
  std::string printer;
  {
    std::lock_guard l(m_);
    Object* d = find(dc, Object::Dc);
    if (!d || d->in_doc || info.size != 40) return -1;
    // The name is copied out so the backend can be asked without the lock. The context may be
    // deleted meanwhile, which is why it is looked up again afterwards.
    printer = d->printer;
  }
  if (!backend_.printer_exists(printer)) return -1;
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d) return -1;
  d->in_doc = true;
  d->title = info.doc_name;
  d->page_png.reset();
  return 1;
}

int32_t EmulatedDs620Device::start_page(DeviceHandle dc) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d || !d->in_doc || d->in_page || d->page_png) return -1;
  // White and of physical size, margins included; stretch_blt draws only inside the margins, so
  // they stay white.
  d->page = image::Image::filled(static_cast<uint32_t>(d->phys_w), static_cast<uint32_t>(d->phys_h), 3, 255);
  d->in_page = true;
  return 1;
}

int32_t EmulatedDs620Device::end_page(DeviceHandle dc) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d || !d->in_page) return -1;
  d->in_page = false;
  auto png = image::encode_png(d->page);
  // The pixels are dropped even when encoding failed. No PNG is then stored, and end_doc reports
  // failure unless a page is started again and succeeds.
  d->page = {};
  if (!png) return -1;
  d->page_png = std::move(*png);
  return 1;
}

// The document is closed whatever the outcome, so the context can start another one after a
// failure. A page never ended has no PNG and is lost.
int32_t EmulatedDs620Device::end_doc(DeviceHandle dc) {
  EmulatedPageJob job;
  {
    std::lock_guard l(m_);
    Object* d = find(dc, Object::Dc);
    if (!d || !d->in_doc) return -1;
    d->in_doc = d->in_page = false;
    if (!d->page_png) return -1;  // nothing was printed
    // The job owns everything it needs, so the context may be deleted while the submission runs.
    job = {d->printer, d->title, d->media, d->cutter, kDpi, std::move(*d->page_png)};
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
    d->page_png.reset();
  }
  // Submitted without the lock: other workers' pages need not wait for it.
  auto id = backend_.submit(job);
  if (!id) {
    log::warn(kTarget, "[Ds620] CUPS 작업 제출 실패: {}", id.error().full());
    return -1;
  }
  return 1;
}

// Drops both the open page and an already encoded one; nothing reaches the backend.
int32_t EmulatedDs620Device::abort_doc(DeviceHandle dc) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d || !d->in_doc) return -1;
  d->in_doc = d->in_page = false;
  d->page = {};
  d->page_png.reset();
  return 1;
}

Result<DibSection> EmulatedDs620Device::create_dib_section(const BitmapInfoHeader& header, uint32_t usage) {
  if (header.size != 40 || header.width <= 0 || header.height == 0 || header.planes != 1 ||
      header.bit_count != 24 || header.compression != kBiRgb || usage != kDibRgbColors) {
    return fail("The parameter is incorrect. (87)");
  }
  // A negative height means rows stored top-down. Widening before the negation keeps the smallest
  // 32-bit value from overflowing.
  const uint64_t rows = header.height < 0 ? uint64_t(-int64_t{header.height}) : uint64_t(header.height);
  // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  // stretch_blt computes the same stride and must stay in step.
  const uint64_t stride = (uint64_t{3} * uint64_t(header.width) + 3) & ~uint64_t{3};
  if (stride * rows > (uint64_t{1} << 31)) return fail("Not enough memory resources are available. (8)");
  auto o = std::make_unique<Object>();
  o->kind = Object::Bitmap;
  o->header = header;
  o->bytes.assign(stride * rows, 0);
  // Points into the object's own buffer, which does not move when the unique_ptr goes into the
  // map. The caller writes pixels through it, and it dangles once delete_object succeeds.
  std::span<uint8_t> bits(o->bytes);
  std::lock_guard l(m_);
  return DibSection{add(std::move(o)), bits};
}

DeviceHandle EmulatedDs620Device::create_compatible_dc(DeviceHandle dc) {
  std::lock_guard l(m_);
  if (!find(dc, Object::Dc)) return 0;
  auto o = std::make_unique<Object>();
  o->kind = Object::MemDc;
  return add(std::move(o));
}

// Returns the handle selected before, so the caller can put it back; 0 means failure. The stock
// handle is accepted although no object stands behind it.
DeviceHandle EmulatedDs620Device::select_object(DeviceHandle dc, DeviceHandle object) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::MemDc);
  if (!d || (object != kStockBitmap && !find(object, Object::Bitmap))) return 0;
  return std::exchange(d->selected, object);
}

// Returns the previous mode, or 0 for a bad handle. The filter in stretch_blt does not depend on
// it.
int32_t EmulatedDs620Device::set_stretch_blt_mode(DeviceHandle dc, int32_t mode) {
  std::lock_guard l(m_);
  Object* d = find(dc, Object::Dc);
  if (!d) return 0;
  return std::exchange(d->stretch_mode, mode);
}

// Copies a source rectangle to the open page, scaling if the sizes differ. A source rectangle
// outside the bitmap is refused, while a destination outside the printable area is clipped. The
// lock is held throughout, so calls on other handles wait.
bool EmulatedDs620Device::stretch_blt(DeviceHandle dest, int32_t x, int32_t y, int32_t width, int32_t height,
                                      DeviceHandle src, int32_t src_x, int32_t src_y, int32_t src_width,
                                      int32_t src_height, uint32_t rop) {
  std::lock_guard l(m_);
  Object* d = find(dest, Object::Dc);
  Object* m = find(src, Object::MemDc);
  if (!d || !m || !d->in_page || rop != kSrcCopy) return false;
  // The stock handle is not in the map, so a memory context with no bitmap selected fails here.
  Object* bmp = find(m->selected, Object::Bitmap);
  if (!bmp || width <= 0 || height <= 0 || src_width <= 0 || src_height <= 0) return false;
  const int32_t bw = bmp->header.width;
  const int32_t bh = bmp->header.height < 0 ? -bmp->header.height : bmp->header.height;
  if (src_x < 0 || src_y < 0 || src_x + src_width > bw || src_y + src_height > bh) return false;

  // The source rectangle as RGB, whatever the bitmap's row order.
  const size_t stride = (size_t{3} * static_cast<size_t>(bw) + 3) & ~size_t{3};
  image::Image part = image::Image::filled(static_cast<uint32_t>(src_width), static_cast<uint32_t>(src_height), 3);
  for (int32_t row = 0; row < src_height; ++row) {
    int32_t sy = src_y + row;
    // Bottom-up bitmaps keep their last row first: with 4 rows, row 0 of the picture is row 3 in
    // memory.
    size_t mem_row = bmp->header.height < 0 ? static_cast<size_t>(sy) : static_cast<size_t>(bh - 1 - sy);
    const uint8_t* s = bmp->bytes.data() + mem_row * stride + size_t(src_x) * 3;
    uint8_t* t = part.at(0, static_cast<uint32_t>(row));
    for (int32_t col = 0; col < src_width; ++col, s += 3, t += 3) {
      // The bitmap stores blue, green, red; the page wants red first.
      t[0] = s[2];
      t[1] = s[1];
      t[2] = s[0];
    }
  }
  // At equal size the pixels pass through untouched, with no resampling.
  image::Image scaled = (src_width == width && src_height == height)
                            ? std::move(part)
                            : image::resize(part, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                            image::Filter::Triangle);
  // Drawn inside the printable area only, which starts at the margins.
  for (int32_t row = 0; row < height; ++row) {
    int32_t ly = y + row;
    if (ly < 0 || ly >= d->vert) continue;
    for (int32_t col = 0; col < width; ++col) {
      int32_t lx = x + col;
      // With x = -10 the first ten columns are skipped and the eleventh lands on the left edge of
      // the printable area.
      if (lx < 0 || lx >= d->horz) continue;
      const uint8_t* s = scaled.at(static_cast<uint32_t>(col), static_cast<uint32_t>(row));
      uint8_t* t = d->page.at(static_cast<uint32_t>(lx + d->off_x), static_cast<uint32_t>(ly + d->off_y));
      std::memcpy(t, s, 3);
    }
  }
  return true;
}

// Before deleting, the caller must select another bitmap into the memory context, such as the
// handle select_object returned, or delete that context. The bitmap keeps no record of where it is
// selected, hence the scan over all objects.
bool EmulatedDs620Device::delete_object(DeviceHandle object) {
  std::lock_guard l(m_);
  if (!find(object, Object::Bitmap)) return false;
  // A bitmap still selected into a memory context is not deleted, as in GDI.
  for (const auto& [h, o] : objects_) {
    if (o->kind == Object::MemDc && o->selected == object) return false;
  }
  objects_.erase(object);
  return true;
}

}  // namespace lumivista
