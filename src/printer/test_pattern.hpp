// The test print's pattern: a frame, two diagonals, a ruler every 10 columns
// and a block at the right edge, black on white, as wide as the print width,
// so an operator sees at once whether the printer takes the whole width.
#pragma once

#include <cstdint>

#include "image_proc/image.hpp"

namespace lumivista {

inline constexpr uint32_t kTestPatternHeight = 200;

// W x 200 RGB. A width of 0 gives an empty image.
image::Image draw_test_pattern(uint32_t width);

}  // namespace lumivista
