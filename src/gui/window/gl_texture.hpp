// Textures in the window's OpenGL context. Only the GUI thread, with the
// context current, creates or drops them.
#pragma once

#include "gui/window/texture.hpp"

namespace lumivista::gui {

class GlTextureFactory : public TextureFactory {
 public:
  // Needs the GL context to be current.
  GlTextureFactory();
  TexturePtr create(std::string name, const image::Image& rgba) override;
  // How many textures were made so far; a GL name can be reused for new
  // pixels, so the window counts uploads to know the screen changed.
  uint64_t uploads() const { return uploads_; }

 private:
  int max_size_ = 4096;
  uint64_t uploads_ = 0;
};

}  // namespace lumivista::gui
