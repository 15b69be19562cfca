// The printing services the DS620 photo driver calls, one method per call:
// the PrintTicket provider, the printer's DEVMODE, and a GDI printer device
// context. The driver's logic stays the same above every implementation;
// here the machine's one is an emulation that renders the page at the device
// resolution and submits it to CUPS as an image job, and tests record calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "image_proc/image.hpp"

namespace lumivista {

// An object the device gave out (provider, stream, printer, device context,
// bitmap); 0 is the null handle.
using DeviceHandle = uint64_t;

// Which DEVMODE the PrintTicket is converted onto, and its scope.
enum class PtBaseDevmode : uint8_t { UserDefault, PrinterDefault };
enum class PtScope : uint8_t { Page, Document, Job };

enum class DeviceCap : int32_t {
  HorzRes = 8,
  VertRes = 10,
  LogPixelsX = 88,
  LogPixelsY = 90,
  PhysicalWidth = 110,
  PhysicalHeight = 111,
};

inline constexpr uint32_t kDmOutBuffer = 2;
inline constexpr uint32_t kDmInBuffer = 8;
inline constexpr int32_t kHalftone = 4;
inline constexpr uint32_t kSrcCopy = 0x00CC0020;
inline constexpr uint32_t kDibRgbColors = 0;
inline constexpr uint32_t kBiRgb = 0;

// DEVMODE public fields this system reads or writes (byte offsets).
inline constexpr size_t kDmSizeOffset = 68;
inline constexpr size_t kDmDriverExtraOffset = 70;
inline constexpr size_t kDmFieldsOffset = 72;
inline constexpr size_t kDmOrientationOffset = 76;
inline constexpr size_t kDmPaperSizeOffset = 78;
inline constexpr size_t kDmPaperLengthOffset = 80;
inline constexpr size_t kDmPaperWidthOffset = 82;
inline constexpr uint32_t kDmOrientationField = 0x1;
inline constexpr uint32_t kDmPaperSizeField = 0x2;
inline constexpr uint32_t kDmPaperLengthField = 0x4;
inline constexpr uint32_t kDmPaperWidthField = 0x8;
inline constexpr uint16_t kDmPaperUser = 256;

struct DocInfo {
  int32_t size = 40;
  std::string doc_name;
  std::optional<std::string> output;    // none: no output file
  std::optional<std::string> datatype;  // none: the driver's own
  uint32_t flags = 0;
  bool operator==(const DocInfo&) const = default;
};

// A BITMAPINFOHEADER.
struct BitmapInfoHeader {
  uint32_t size = 40;
  int32_t width = 0;
  int32_t height = 0;  // negative: rows top first
  uint16_t planes = 1;
  uint16_t bit_count = 24;
  uint32_t compression = kBiRgb;
  uint32_t size_image = 0;
  int32_t x_pels_per_meter = 0;
  int32_t y_pels_per_meter = 0;
  uint32_t clr_used = 0;
  uint32_t clr_important = 0;
  bool operator==(const BitmapInfoHeader&) const = default;
};

struct PtConversion {
  int32_t hresult = 0;            // negative on failure
  std::vector<uint8_t> devmode;   // the converted DEVMODE, its reported size
  std::string error_message;      // empty when the service gave none
};

struct DibSection {
  DeviceHandle bitmap = 0;
  std::span<uint8_t> bits;  // the section's pixel memory, valid until the bitmap is deleted
};

class Ds620Device {
 public:
  virtual ~Ds620Device() = default;

  // PTOpenProvider / PTCloseProvider.
  virtual Result<DeviceHandle> pt_open_provider(std::string_view printer_name, uint32_t version) = 0;
  virtual Status pt_close_provider(DeviceHandle provider) = 0;
  // SHCreateMemStream over a copy of the bytes (0: none); Release.
  virtual DeviceHandle create_mem_stream(std::span<const uint8_t> bytes) = 0;
  virtual void release_stream(DeviceHandle stream) = 0;
  // PTConvertPrintTicketToDevMode; the service's copies are freed on return.
  virtual PtConversion pt_convert_print_ticket_to_devmode(DeviceHandle provider, DeviceHandle stream,
                                                          PtBaseDevmode base, PtScope scope) = 0;

  // OpenPrinter2W without defaults or options / ClosePrinter.
  virtual Result<DeviceHandle> open_printer(std::string_view printer_name) = 0;
  virtual Status close_printer(DeviceHandle printer) = 0;
  // DocumentPropertiesW without window: mode 0 with no buffers gives the
  // size the driver needs; DM_IN_BUFFER | DM_OUT_BUFFER merges `in` into `out`.
  virtual int32_t document_properties(DeviceHandle printer, std::string_view device_name, std::span<uint8_t> out,
                                      std::span<const uint8_t> in, uint32_t mode) = 0;

  // CreateDCW (0: failed), GetDeviceCaps, DeleteDC.
  virtual DeviceHandle create_dc(std::string_view driver, std::string_view device,
                                 std::span<const uint8_t> devmode) = 0;
  virtual int32_t get_device_caps(DeviceHandle dc, DeviceCap cap) = 0;
  virtual bool delete_dc(DeviceHandle dc) = 0;

  // StartDocW, StartPage, EndPage, EndDoc, AbortDoc: > 0 on success.
  virtual int32_t start_doc(DeviceHandle dc, const DocInfo& info) = 0;
  virtual int32_t start_page(DeviceHandle dc) = 0;
  virtual int32_t end_page(DeviceHandle dc) = 0;
  virtual int32_t end_doc(DeviceHandle dc) = 0;
  virtual int32_t abort_doc(DeviceHandle dc) = 0;

  // CreateDIBSection without device context or file mapping.
  virtual Result<DibSection> create_dib_section(const BitmapInfoHeader& header, uint32_t usage) = 0;
  // CreateCompatibleDC, SelectObject (gives the object it replaced),
  // SetStretchBltMode (gives the old mode), StretchBlt, DeleteObject.
  virtual DeviceHandle create_compatible_dc(DeviceHandle dc) = 0;
  virtual DeviceHandle select_object(DeviceHandle dc, DeviceHandle object) = 0;
  virtual int32_t set_stretch_blt_mode(DeviceHandle dc, int32_t mode) = 0;
  virtual bool stretch_blt(DeviceHandle dest, int32_t x, int32_t y, int32_t width, int32_t height, DeviceHandle src,
                           int32_t src_x, int32_t src_y, int32_t src_width, int32_t src_height, uint32_t rop) = 0;
  virtual bool delete_object(DeviceHandle object) = 0;

  // The emulation through CUPS, shared by every driver of the process.
  static Ds620Device& system();
};

// One finished page document of the emulation, ready for the spooler.
struct EmulatedPageJob {
  std::string printer;
  std::string title;
  std::string media;   // "Custom.<w>x<h>mm", the page as the DEVMODE chose it
  std::string cutter;  // "2inch" or "standard"
  uint32_t dpi = 0;
  std::string png;     // the page at the device resolution
};

// The emulated DS620 driver. Its DEVMODE is 220 public bytes and a private
// part with the borderless flag at 276 and 1156 and the 2-inch cut at 282
// and 1264; its default paper is 4 x 6 inches upright at 300 dpi. A page is
// kept as a bitmap of the physical page; EndDoc submits it.
class EmulatedDs620Device final : public Ds620Device {
 public:
  static constexpr uint32_t kDpi = 300;
  static constexpr uint16_t kPublicSize = 220;
  static constexpr uint16_t kDriverExtra = 1104;
  static constexpr uint16_t kPaperPc4x6 = 257;  // the driver's own form code
  static constexpr int32_t kMarginDots = 12;    // each side, when not borderless

  struct Backend {
    std::function<bool(const std::string& printer)> printer_exists;
    std::function<Result<int>(const EmulatedPageJob& job)> submit;
  };
  // The CUPS server of the environment.
  static Backend cups_backend();

  explicit EmulatedDs620Device(Backend backend = cups_backend());
  ~EmulatedDs620Device() override;

  // The driver's default DEVMODE for a printer.
  static std::vector<uint8_t> default_devmode(std::string_view printer_name);

  Result<DeviceHandle> pt_open_provider(std::string_view printer_name, uint32_t version) override;
  Status pt_close_provider(DeviceHandle provider) override;
  DeviceHandle create_mem_stream(std::span<const uint8_t> bytes) override;
  void release_stream(DeviceHandle stream) override;
  PtConversion pt_convert_print_ticket_to_devmode(DeviceHandle provider, DeviceHandle stream, PtBaseDevmode base,
                                                  PtScope scope) override;
  Result<DeviceHandle> open_printer(std::string_view printer_name) override;
  Status close_printer(DeviceHandle printer) override;
  int32_t document_properties(DeviceHandle printer, std::string_view device_name, std::span<uint8_t> out,
                              std::span<const uint8_t> in, uint32_t mode) override;
  DeviceHandle create_dc(std::string_view driver, std::string_view device, std::span<const uint8_t> devmode) override;
  int32_t get_device_caps(DeviceHandle dc, DeviceCap cap) override;
  bool delete_dc(DeviceHandle dc) override;
  int32_t start_doc(DeviceHandle dc, const DocInfo& info) override;
  int32_t start_page(DeviceHandle dc) override;
  int32_t end_page(DeviceHandle dc) override;
  int32_t end_doc(DeviceHandle dc) override;
  int32_t abort_doc(DeviceHandle dc) override;
  Result<DibSection> create_dib_section(const BitmapInfoHeader& header, uint32_t usage) override;
  DeviceHandle create_compatible_dc(DeviceHandle dc) override;
  DeviceHandle select_object(DeviceHandle dc, DeviceHandle object) override;
  int32_t set_stretch_blt_mode(DeviceHandle dc, int32_t mode) override;
  bool stretch_blt(DeviceHandle dest, int32_t x, int32_t y, int32_t width, int32_t height, DeviceHandle src,
                   int32_t src_x, int32_t src_y, int32_t src_width, int32_t src_height, uint32_t rop) override;
  bool delete_object(DeviceHandle object) override;

  // Objects not yet released, for leak checks in tests.
  size_t live_objects() const;

 private:
  struct Object;
  DeviceHandle add(std::unique_ptr<Object> object);
  Object* find(DeviceHandle h, int kind);

  Backend backend_;
  mutable std::mutex m_;  // one emulation serves every DS620 worker
  DeviceHandle next_ = 1;
  std::map<DeviceHandle, std::unique_ptr<Object>> objects_;
};

}  // namespace lumivista
