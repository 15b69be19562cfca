// Textures as the kiosk model holds them: a name, the picture's size and an
// opaque handle for the view. The model creates them through a factory, so it
// runs without a window in the tests; dropping the last handle releases the
// texture (on the GUI thread, which is the only one that holds them).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image_proc/image.hpp"

namespace lumivista::gui {

class Texture {
 public:
  Texture(std::string name, uint32_t width, uint32_t height)
      : name_(std::move(name)), width_(width), height_(height) {}
  virtual ~Texture() = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  const std::string& name() const { return name_; }
  // The size of the picture it was made from (layout uses this, even when the
  // GPU copy had to be made smaller).
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // What the drawing backend needs to draw it; 0 for textures without one.
  virtual uintptr_t native_id() const { return 0; }

 private:
  std::string name_;
  uint32_t width_, height_;
};

using TexturePtr = std::shared_ptr<const Texture>;

class TextureFactory {
 public:
  virtual ~TextureFactory() = default;
  // From 8-bit RGBA with straight alpha, linear filtering. Null when the
  // picture is empty or the backend refuses it.
  virtual TexturePtr create(std::string name, const image::Image& rgba) = 0;
};

}  // namespace lumivista::gui
