/*
 * Prints one test pattern for a profile and returns either the driver's text or a failure text.
 * The profile's driver row decides both how the printer is built and whether the pattern goes out
 * as pixels, PNG or JPEG. The profile is checked before anything is drawn, built or connected.
 */
#include "web_admin/test_print.hpp"

#include <memory>
#include <span>

#include "config/config.hpp"
#include "printer/test_pattern.hpp"

namespace lumivista::web_admin {

namespace {

Result<std::string> printed_or_failed(PrintResult r) {
  if (!r) return fail("인쇄 실패: {}", r.error().to_string());
  return std::move(*r);
}

Result<std::string> print_pattern(Printer& printer, PatternForm form, const image::Image& pattern) {
  Result<std::string> encoded;
  switch (form) {
    case PatternForm::Image: {
      // Handed over after the decoding step queued jobs need.
      auto* thermal = dynamic_cast<ImagePrinter*>(&printer);
      // The cast gives null for a driver that is not an ImagePrinter, which is answered like a
      // profile without a driver row.
      if (!thermal) return fail("지원하지 않는 (connection, model) 조합");
      return printed_or_failed(thermal->print_image(pattern, 1));
    }
    case PatternForm::Png: encoded = image::encode_png(pattern); break;
    case PatternForm::Jpeg: encoded = image::encode_jpeg(pattern, 75); break;
  }
  if (!encoded) return fail("테스트 패턴 인코딩 실패: {}", encoded.error().to_string());
  // A view, not a copy: encoded must outlive the print call.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(encoded->data()), encoded->size());
  return printed_or_failed(printer.print(bytes, 1));
}

}  // namespace

Result<std::string> run_test_print(PrinterProfile profile) {
  const DriverRow* row = test_print_driver(profile);
  if (!row) return fail("지원하지 않는 (connection, model) 조합");
  if (profile.print_width == 0) return fail("테스트 인쇄 불가: print_width 0");
  // Checked before drawing because the width sizes the picture: 4096 passes with 4096 x 200 x 3 =
  // 2,457,600 bytes, 4097 is refused.
  if (profile.print_width > kMaxTestPrintWidth) {
    return fail("테스트 인쇄 불가: print_width {} 초과", kMaxTestPrintWidth);
  }
  const image::Image pattern = draw_test_pattern(profile.print_width);

  // The serial driver carries the profile id as its name. Test prints never
  // read config.toml: the pipeline gets its fallback values.
  profile.name = profile.id;
  auto built = row->build(profile, ImageProcessingConfig{});
  if (!built) return fail("프로파일 적용 실패: {}", built.error().to_string());
  // Borrowed from built, which has to stay in scope until printing returns.
  Printer& printer = **built;
  if (auto c = printer.connect(); !c) return fail("{}: {}", row->test_connect_failure, c.error().to_string());
  return print_pattern(printer, row->test_pattern, pattern);
}

}  // namespace lumivista::web_admin
