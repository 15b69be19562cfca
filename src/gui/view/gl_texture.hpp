// Textures in the window's OpenGL context. Only the GUI thread, with the
// context current, creates or drops them.
#pragma once

#include "gui/texture.hpp"

namespace lumivista::gui {

class GlTextureFactory : public TextureFactory {
 public:
  // Needs the GL context to be current.
  GlTextureFactory();
  TexturePtr create(std::string name, const image::Image& rgba) override;

 private:
  int max_size_ = 4096;
};

}  // namespace lumivista::gui
