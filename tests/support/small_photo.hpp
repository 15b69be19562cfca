// A small photo as a PNG file's bytes: what a queued job's image needs to be
// for a printer driver to decode it.
#pragma once

#include <string>

namespace lumivista::test {

// 8x8 RGB with a pattern, so it is not one flat colour.
std::string small_photo_png();

}  // namespace lumivista::test
