// A DS620 device that records every call with its arguments and the bytes it
// was handed, answers with configurable device caps and DEVMODE sizes, and
// can be told to fail any one call.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printer/ds620_device.hpp"

namespace lumivista::test {

// Answers printer calls from plain fields and logs them in one list, so a test can compare the
// whole order of calls. Handles come from one counter, and open_handles rises in take() and falls
// in the close, release and delete calls, so a balanced run ends at 0. The number of documents
// started serves as the current copy number, which the fail_*_at fields are compared with. A
// section therefore has to be created after the first start_doc, since with no documents the
// default fail_dib_at of 0 would match. Pixel buffers live in bitmaps_ from create_dib_section
// until delete_object.
class FakeDs620Device : public Ds620Device {
 public:
  // What the device answers.
  int32_t phys_w = 1200, phys_h = 1800, dpi = 300, horz = 1200, vert = 1800;
  // The converted DEVMODE, and what the merge writes into the buffer: the
  // converted bytes over `merge_base`, whose sizes at 68/70 set the length.
  std::vector<uint8_t> converted = std::vector<uint8_t>(1324, 0);
  // 220 + 1104 gives a 1324-byte buffer, the same length as converted and needed_size, so the
  // defaults agree until a test changes one of them.
  std::vector<uint8_t> merge_base = sized_devmode(220, 1104);
  int32_t needed_size = 1324;

  // Failures.
  bool fail_open_provider = false, null_stream = false, fail_open_printer = false, null_dc = false;
  std::optional<PtConversion> conversion;  // when set, the conversion answers this
  // Returned after the buffer has been filled, so a failing value still leaves the merged bytes
  // with the caller.
  int32_t merge_result = 1;
  // Copies count from 1, so 2 fails the second copy and 0 matches none once a document has
  // started.
  int fail_start_doc_at = 0, fail_start_page_at = 0, fail_dib_at = 0, fail_end_doc_at = 0;  // copy number
  // Called with the copy's number as its document starts.
  std::function<void(int)> on_start_doc;

  // What was seen.
  std::vector<std::string> calls;
  std::string ticket;                   // the memory stream's bytes
  std::vector<uint8_t> merge_input;     // the DEVMODE given to the merge
  std::vector<uint8_t> dc_devmode;      // the DEVMODE given to CreateDCW
  std::vector<DocInfo> docs;
  std::vector<BitmapInfoHeader> headers;
  std::vector<std::vector<uint8_t>> blitted_bits;  // the section's bytes at each StretchBlt
  int open_handles = 0;

  // Writes both sizes low byte first: 1104 is 0x0450, so byte 70 holds 0x50 and byte 71 holds
  // 0x04. A buffer of 0 means exactly dm_size + extra; another value lets the vector's length
  // differ from its size fields. The length must come to at least 72 bytes for the four writes to
  // fit.
  static std::vector<uint8_t> sized_devmode(uint16_t dm_size, uint16_t extra, size_t buffer = 0) {
    std::vector<uint8_t> dm(buffer ? buffer : size_t{dm_size} + extra, 0);
    dm[68] = static_cast<uint8_t>(dm_size), dm[69] = static_cast<uint8_t>(dm_size >> 8);
    dm[70] = static_cast<uint8_t>(extra), dm[71] = static_cast<uint8_t>(extra >> 8);
    return dm;
  }

  Result<DeviceHandle> pt_open_provider(std::string_view name, uint32_t version) override {
    calls.push_back(fmt::format("PTOpenProvider {} {}", name, version));
    if (fail_open_provider) return fail("The printer name is invalid.");
    return take();
  }
  Status pt_close_provider(DeviceHandle) override {
    calls.push_back("PTCloseProvider");
    --open_handles;
    return ok();
  }
  DeviceHandle create_mem_stream(std::span<const uint8_t> bytes) override {
    calls.push_back("SHCreateMemStream");
    ticket.assign(bytes.begin(), bytes.end());
    return null_stream ? 0 : take();
  }
  void release_stream(DeviceHandle) override {
    calls.push_back("Release stream");
    --open_handles;
  }
  PtConversion pt_convert_print_ticket_to_devmode(DeviceHandle, DeviceHandle, PtBaseDevmode base,
                                                  PtScope scope) override {
    calls.push_back(fmt::format("PTConvertPrintTicketToDevMode base={} scope={}",
                                base == PtBaseDevmode::UserDefault ? "user" : "printer",
                                scope == PtScope::Job ? "job" : "other"));
    if (conversion) return *conversion;
    return {0, converted, {}};
  }
  Result<DeviceHandle> open_printer(std::string_view name) override {
    calls.push_back(fmt::format("OpenPrinter2W {}", name));
    if (fail_open_printer) return fail("The printer name is invalid.");
    return take();
  }
  Status close_printer(DeviceHandle) override {
    calls.push_back("ClosePrinter");
    --open_handles;
    return ok();
  }
  int32_t document_properties(DeviceHandle, std::string_view name, std::span<uint8_t> out,
                              std::span<const uint8_t> in, uint32_t mode) override {
    calls.push_back(fmt::format("DocumentPropertiesW {} out={} in={} mode={}", name, out.size(), in.size(), mode));
    if (mode == 0) return needed_size;
    merge_input.assign(in.begin(), in.end());
    std::copy(merge_base.begin(), merge_base.begin() + std::min(merge_base.size(), out.size()), out.begin());
    // The converted bytes beyond the size fields, as a driver would keep them.
    for (size_t i = 72; i < in.size() && i < out.size() && i < merge_base.size(); ++i) out[i] = in[i];
    return merge_result;
  }
  DeviceHandle create_dc(std::string_view driver, std::string_view device,
                         std::span<const uint8_t> devmode) override {
    calls.push_back(fmt::format("CreateDCW {} {} {}", driver, device, devmode.size()));
    dc_devmode.assign(devmode.begin(), devmode.end());
    return null_dc ? 0 : take();
  }
  int32_t get_device_caps(DeviceHandle, DeviceCap cap) override {
    switch (cap) {
      case DeviceCap::PhysicalWidth: calls.push_back("GetDeviceCaps PHYSICALWIDTH"); return phys_w;
      case DeviceCap::PhysicalHeight: calls.push_back("GetDeviceCaps PHYSICALHEIGHT"); return phys_h;
      case DeviceCap::LogPixelsX: calls.push_back("GetDeviceCaps LOGPIXELSX"); return dpi;
      case DeviceCap::LogPixelsY: calls.push_back("GetDeviceCaps LOGPIXELSY"); return dpi;
      case DeviceCap::HorzRes: calls.push_back("GetDeviceCaps HORZRES"); return horz;
      case DeviceCap::VertRes: calls.push_back("GetDeviceCaps VERTRES"); return vert;
    }
    return 0;
  }
  bool delete_dc(DeviceHandle) override {
    calls.push_back("DeleteDC");
    --open_handles;
    return true;
  }
  int32_t start_doc(DeviceHandle, const DocInfo& info) override {
    calls.push_back("StartDocW");
    // Added before the callback and the failure test, so both see this copy's own number and a
    // refused document still counts as a copy.
    docs.push_back(info);
    if (on_start_doc) on_start_doc(static_cast<int>(docs.size()));
    return static_cast<int>(docs.size()) == fail_start_doc_at ? -1 : 1;
  }
  int32_t start_page(DeviceHandle) override {
    calls.push_back("StartPage");
    return static_cast<int>(docs.size()) == fail_start_page_at ? 0 : 1;
  }
  int32_t end_page(DeviceHandle) override {
    calls.push_back("EndPage");
    return 1;
  }
  int32_t end_doc(DeviceHandle) override {
    calls.push_back("EndDoc");
    return static_cast<int>(docs.size()) == fail_end_doc_at ? -1 : 1;
  }
  int32_t abort_doc(DeviceHandle) override {
    calls.push_back("AbortDoc");
    return 1;
  }
  Result<DibSection> create_dib_section(const BitmapInfoHeader& header, uint32_t usage) override {
    calls.push_back(fmt::format("CreateDIBSection usage={}", usage));
    headers.push_back(header);
    if (static_cast<int>(docs.size()) == fail_dib_at) return fail("Not enough memory resources are available.");
    // Rounds the 24-bit row up to four bytes: a width of 1201 gives 3603 bytes and a stride of
    // 3604, while 1200 gives 3600 with no padding.
    const size_t stride = (size_t{3} * static_cast<size_t>(header.width) + 3) & ~size_t{3};
    // A negative height marks a top-down bitmap, so -1800 and 1800 both give 1800 rows.
    const size_t rows = static_cast<size_t>(header.height < 0 ? -header.height : header.height);
    // The key must be read before take() advances next_, so that it equals the handle returned.
    // Map nodes stay put when others are added, which keeps the returned span valid until
    // delete_object.
    auto& mem = bitmaps_[next_];
    // A non-zero fill makes bytes the caller left unwritten stand out in blitted_bits.
    mem.assign(stride * rows, 0xEE);
    DeviceHandle h = take();
    return DibSection{h, std::span<uint8_t>(mem)};
  }
  DeviceHandle create_compatible_dc(DeviceHandle) override {
    calls.push_back("CreateCompatibleDC");
    return take();
  }
  // One selection is shared by all device contexts. The first call returns kStock, and passing
  // that back restores the starting state and logs as "SelectObject stock".
  DeviceHandle select_object(DeviceHandle, DeviceHandle object) override {
    calls.push_back(object == kStock ? "SelectObject stock" : "SelectObject bitmap");
    DeviceHandle prev = selected_;
    selected_ = object;
    return prev;
  }
  int32_t set_stretch_blt_mode(DeviceHandle, int32_t mode) override {
    calls.push_back(fmt::format("SetStretchBltMode {}", mode));
    return 1;
  }
  bool stretch_blt(DeviceHandle, int32_t x, int32_t y, int32_t w, int32_t h, DeviceHandle, int32_t sx, int32_t sy,
                   int32_t sw, int32_t sh, uint32_t rop) override {
    calls.push_back(fmt::format("StretchBlt {},{} {}x{} from {},{} {}x{} rop={:#x}", x, y, w, h, sx, sy, sw, sh, rop));
    blitted_bits.push_back(bitmaps_[selected_]);
    return true;
  }
  bool delete_object(DeviceHandle object) override {
    calls.push_back("DeleteObject");
    bitmaps_.erase(object);
    --open_handles;
    return true;
  }

  // The calls from the first StartDocW on.
  std::vector<std::string> copy_calls() const {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "StartDocW") return {calls.begin() + static_cast<long>(i), calls.end()};
    }
    return {};
  }

 private:
  static constexpr DeviceHandle kStock = 0x5707;
  DeviceHandle take() {
    ++open_handles;
    return next_++;
  }
  // Starts at 1 because 0 stands for a null handle in the failing answers.
  DeviceHandle next_ = 1;
  DeviceHandle selected_ = kStock;
  std::map<DeviceHandle, std::vector<uint8_t>> bitmaps_;
};

}  // namespace lumivista::test
