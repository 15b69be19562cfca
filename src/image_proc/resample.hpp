// Separable resampling to an exact output size.
#pragma once

#include <cstdint>

#include "image_proc/image.hpp"

namespace lumivista::image {

enum class Filter {
  Box,       // area average when shrinking, nearest pixel when enlarging
  Triangle,  // linear
  Lanczos3,  // three-lobe Lanczos
};

// Scales `src` to exactly `width` x `height`, keeping its channel layout.
// Filters widen with the scale when shrinking so every source pixel counts;
// at the borders the kernel is cut to the image and its weights renormalised.
// An empty source gives an all-zero image of the requested size.
Image resize(const Image& src, uint32_t width, uint32_t height, Filter filter);

}  // namespace lumivista::image
