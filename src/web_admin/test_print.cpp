#include "web_admin/test_print.hpp"

#include <memory>
#include <span>

#include "config/config.hpp"
#include "printer/serial.hpp"
#include "printer/test_pattern.hpp"
#include "printer/win_ds620.hpp"
#include "printer/win_gdi.hpp"
#include "printer/win_spooler.hpp"
#include "printer/win_system.hpp"

namespace lumivista::web_admin {

namespace {

// Test prints never read config.toml: the pipeline's fallback values.
ImageProcessingConfig test_image_config() { return ImageProcessingConfig{}; }

Result<std::string> print_failed(const Error& e) { return fail("인쇄 실패: {}", e.to_string()); }

template <class P>
Result<std::string> print_decoded(Result<std::unique_ptr<P>> built, const image::Image& pattern,
                                  std::string_view connect_failure) {
  if (!built) return fail("프로파일 적용 실패: {}", built.error().to_string());
  P& printer = **built;
  if (auto c = printer.connect(); !c) return fail("{}: {}", connect_failure, c.error().to_string());
  auto r = printer.print_image(pattern, 1);
  if (!r) return print_failed(r.error());
  return r;
}

Result<std::string> print_encoded(Result<std::unique_ptr<Printer>> built, const Result<std::string>& encoded) {
  if (!built) return fail("프로파일 적용 실패: {}", built.error().to_string());
  Printer& printer = **built;
  if (auto c = printer.connect(); !c) return fail("프린터 연결 실패: {}", c.error().to_string());
  if (!encoded) return fail("테스트 패턴 인코딩 실패: {}", encoded.error().to_string());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size());
  auto r = printer.print(bytes, 1);
  if (!r) return print_failed(r.error());
  return r;
}

template <class T>
Result<std::unique_ptr<Printer>> as_printer(Result<std::unique_ptr<T>> r) {
  if (!r) return fail(r.error());
  return std::unique_ptr<Printer>(std::move(*r));
}

}  // namespace

std::optional<TestPrintDriver> test_print_driver(const PrinterProfile& profile) {
  const Connection& c = profile.connection;
  if (c.get<Connection::Serial>()) return TestPrintDriver::Serial;
  if (c.get<Connection::WinSpooler>()) {
    if (profile.model == PrinterModel::BixolonSlpDx423) return TestPrintDriver::WinSpooler;
    if (profile.model == PrinterModel::ZebraZd230) return TestPrintDriver::WinGdi;
  }
  if (c.get<Connection::WinSystem>()) {
    if (profile.model == PrinterModel::WindowsGeneric) return TestPrintDriver::WinSystem;
    if (profile.model == PrinterModel::DnpDs620) return TestPrintDriver::WinDs620;
  }
  return std::nullopt;
}

Result<std::string> run_test_print(PrinterProfile profile) {
  auto driver = test_print_driver(profile);
  if (!driver) return fail("지원하지 않는 (connection, model) 조합");
  if (profile.print_width == 0) return fail("테스트 인쇄 불가: print_width 0");
  if (profile.print_width > kMaxTestPrintWidth) {
    return fail("테스트 인쇄 불가: print_width {} 초과", kMaxTestPrintWidth);
  }
  const image::Image pattern = draw_test_pattern(profile.print_width);

  switch (*driver) {
    case TestPrintDriver::Serial: {
      // Every serial model prints as ESC/POS here; the driver carries the
      // profile id as its name.
      PrinterProfile named = profile;
      named.name = profile.id;
      return print_decoded(SerialPrinter::from_profile(named, test_image_config()), pattern,
                           "시리얼 프린터 연결 실패");
    }
    case TestPrintDriver::WinSpooler:
      return print_decoded(WinSpoolerPrinter::from_profile(profile, test_image_config()), pattern,
                           "스풀러 프린터 연결 실패");
    case TestPrintDriver::WinGdi:
      return print_encoded(as_printer(WinGdiPrinter::from_profile(profile)), image::encode_png(pattern));
    case TestPrintDriver::WinSystem:
      return print_encoded(as_printer(WinSystemPrinter::from_profile(profile)), image::encode_jpeg(pattern, 75));
    case TestPrintDriver::WinDs620:
      return print_encoded(as_printer(WinDs620Printer::from_profile(profile)), image::encode_jpeg(pattern, 75));
  }
  return fail("지원하지 않는 (connection, model) 조합");
}

}  // namespace lumivista::web_admin
