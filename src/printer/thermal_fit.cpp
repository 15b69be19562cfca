#include "printer/thermal_fit.hpp"

#include "image_proc/pipeline.hpp"

namespace lumivista {

Status check_thermal_fit(image::ImageSize photo, uint32_t width, std::optional<uint32_t> max_rows,
                         fmt::format_string<uint32_t> rows_refusal) {
  if (photo.width == 0 || photo.height == 0) return ok();
  const uint32_t rows = thermal_target_height(photo, width);
  // A prvalue: the format string was checked for a uint32_t, not a const reference.
  if (max_rows && rows > *max_rows) return fail(fmt::format(rows_refusal, uint32_t{rows}));
  return check_thermal_size(photo, width);
}

}  // namespace lumivista
