// A small photo as a PNG file's bytes: what a queued job's image needs to be
// for a printer driver to decode it.
#pragma once

#include <cstdint>
#include <string>

namespace lumivista::test {

// RGB with a pattern, so it is not one flat colour; 8x8 unless asked.
std::string small_photo_png(uint32_t width = 8, uint32_t height = 8);

}  // namespace lumivista::test
