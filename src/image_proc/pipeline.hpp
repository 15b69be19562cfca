// The print-image pipeline: a decoded photo becomes an 8-bit grey picture of a
// thermal printer's width, normally reduced to pure black (0) and white (255).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "image_proc/image.hpp"
#include "image_proc/resample.hpp"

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

// Working memory of the pipeline, kept by a caller that prints picture after
// picture (each receipt and label driver keeps one), so its buffers are not
// allocated and faulted in again for every job. One thread at a time.
struct ThermalScratch {
  image::RowScaler scaler;
  std::vector<uint8_t> row;
  std::vector<uint16_t> grey;
};

// A photo as the pipeline takes it. With the linear resize and neither the
// tone nor the edge stage (what every printing caller asks for) an encoded
// photo is scaled to the print width while it is decoded, a JPEG photo at
// the smallest DCT scale that still gives the print's width (text and line
// art, told by the header, at full size), and only the grey picture of the
// print's size is kept; with any other stage it is decoded whole.
class ThermalSource {
 public:
  // A picture decoded already; it must outlive the source.
  static ThermalSource of(const image::Image& img);
  // Decodes `bytes` for a print `target_width` dots wide with `params`;
  // fails as `image::decode` does.
  static Result<ThermalSource> read(std::span<const uint8_t> bytes, uint32_t target_width,
                                    const ThermalImageParams& params, ThermalScratch* scratch = nullptr);

  // The photo's own size, from its header, whatever size it was decoded at.
  uint32_t width() const { return size_.width; }
  uint32_t height() const { return size_.height; }
  // The width it was decoded at (smaller than `width` after a reduced decode).
  uint32_t decoded_width() const { return decoded_width_; }

 private:
  friend Result<image::Image> process_thermal_image(const ThermalSource&, uint32_t, const ThermalImageParams&,
                                                    ThermalScratch*);
  const image::Image& decoded() const { return borrowed_ ? *borrowed_ : owned_; }

  image::ImageSize size_;
  const image::Image* borrowed_ = nullptr;
  image::Image owned_;       // the whole decoded picture
  image::Image scaled_;      // or: the grey picture, `scaled_width_` wide, before black and white
  uint32_t scaled_width_ = 0;
  uint32_t decoded_width_ = 0;
};

// The rows a photo of `size` (its width not 0) comes to at `target_width`
// dots: its height over its width times the target width, truncated.
uint32_t thermal_target_height(image::ImageSize size, uint32_t target_width);

// Whether the pipeline makes a picture of a photo of `size` (neither side 0)
// at `target_width` dots (not 0): it refuses one that comes to no rows or to
// more pixels than the decoded-size cap, with the text process_thermal_image
// fails with. A printer sees from this alone that the picture itself, not its
// state, stands in the way.
Status check_thermal_size(image::ImageSize size, uint32_t target_width);

// Scales the photo to `target_width` dots (height from the aspect ratio of
// its own size; the Lanczos path may come out narrower) and converts it to one
// grey channel. Fails only on input it cannot turn into a picture: a zero
// target width, an empty or malformed image, a result with no rows, or a
// result above the decoded-size cap.
Result<image::Image> process_thermal_image(const ThermalSource& src, uint32_t target_width,
                                           const ThermalImageParams& params, ThermalScratch* scratch = nullptr);
Result<image::Image> process_thermal_image(const image::Image& img, uint32_t target_width,
                                           const ThermalImageParams& params);

// The picture as the printers take it: rows of 1-bit dots, ceil(width / 8)
// bytes each, the leftmost dot in the top bit, a dot set where the grey value
// is below 128. `out` holds height rows.
void pack_dark_dots(const image::Image& img, uint8_t* out);

}  // namespace lumivista
