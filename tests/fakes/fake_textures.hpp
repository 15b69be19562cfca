// Textures without a GPU: the factory records each name and hands back a
// texture of the picture's size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/window/texture.hpp"

namespace lumivista::gui::test {

class FakeTextures : public TextureFactory {
 public:
  TexturePtr create(std::string name, const image::Image& rgba) override {
    created.push_back(name);
    return std::make_shared<Texture>(std::move(name), rgba.width, rgba.height);
  }
  std::vector<std::string> created;
};

}  // namespace lumivista::gui::test
