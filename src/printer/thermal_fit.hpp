// Whether a thermal printer can ever print a picture, told before any of it
// is processed or sent: what the receipt and label drivers refuse as a
// picture not printable at their width, apart from what their state refuses.
#pragma once

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/error.hpp"
#include "image_proc/image.hpp"

namespace lumivista {

// A photo of `photo`'s size on a printer `width` dots wide (not 0), whose
// wire format holds at most `max_rows` rows (none: any number): more rows,
// worded by `rows_refusal` with the rows it would take, then the pipeline's
// refusals (no rows, past the pixel cap). Each is a refusal of a picture this
// printer can never print (for `not_printable_here`). A photo with a side of
// 0 is left to the pipeline.
Status check_thermal_fit(image::ImageSize photo, uint32_t width, std::optional<uint32_t> max_rows,
                         fmt::format_string<uint32_t> rows_refusal);

}  // namespace lumivista
