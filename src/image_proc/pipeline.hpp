// The print-image pipeline: a decoded photo becomes an 8-bit grey picture of a
// thermal printer's width, normally reduced to pure black (0) and white (255).
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "config/config.hpp"
#include "image_proc/image.hpp"

namespace lumivista {

// Switches and values of the pipeline's stages. The member defaults are what
// the printer drivers pass with the built-in `image_processing` settings.
struct ThermalImageParams {
  float supersample_factor = 2.0f;  // enlargement of the supersampling intermediate
  float gamma = 0.8f;               // exponent of the tone stage
  float contrast = 1.4f;            // slope of the tone stage
  float edge_strength = 1.2f;       // weight of the edge stage
  uint8_t threshold = 140;          // dithering level; fallback of the adaptive stage
  bool use_supersampling = false;
  bool use_high_quality_resize = false;
  bool use_adaptive_threshold = false;
  bool use_dithering = true;  // tested before the adaptive stage
  bool use_edge_enhancement = false;
  bool use_tone_adjustment = false;

  // The values every printing caller passes: linear resize, plain grey, then
  // dithering or (with dithering off) the adaptive threshold.
  static ThermalImageParams from_config(const ImageProcessingConfig& cfg);

  bool operator==(const ThermalImageParams&) const = default;
};

// Scales `img` to `target_width` dots (height from the aspect ratio; the
// Lanczos path may come out narrower) and converts it to one grey channel.
// Fails only on input it cannot turn into a picture: a zero target width, an
// empty or malformed image, a result with no rows, or a result above the
// decoded-size cap.
Result<image::Image> process_thermal_image(const image::Image& img, uint32_t target_width,
                                           const ThermalImageParams& params);

}  // namespace lumivista
