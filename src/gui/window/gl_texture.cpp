/*
 * Turns decoded pictures into OpenGL textures. The factory converts a picture to RGBA, shrinks it
 * to the GPU's limit if needed, uploads it and hands back a shared handle whose destructor deletes
 * the GL name. Creating and dropping handles both need the context current. A failed upload gives
 * null and is not counted.
 */
#include "gui/window/gl_texture.hpp"

#include <GL/gl.h>

#include <algorithm>

#include "image_proc/resample.hpp"

namespace lumivista::gui {

namespace {

class GlTexture : public Texture {
 public:
  GlTexture(std::string name, uint32_t w, uint32_t h, GLuint id) : Texture(std::move(name), w, h), id_(id) {}
  ~GlTexture() override { glDeleteTextures(1, &id_); }
  uintptr_t native_id() const override { return id_; }

 private:
  GLuint id_;
};

}  // namespace

GlTextureFactory::GlTextureFactory() {
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  // The default limit stays when the query yields nothing.
  if (max > 0) max_size_ = max;
}

TexturePtr GlTextureFactory::create(std::string name, const image::Image& img) {
  if (img.empty() || !img.well_formed()) return nullptr;
  const image::Image* src = &img;
  image::Image converted;
  if (img.channels != 4) {
    converted = image::to_rgba(img);
    src = &converted;
  }
  // A picture larger than the GPU takes is shrunk to fit; layout still uses
  // its own size.
  auto limit = static_cast<uint32_t>(max_size_);
  if (src->width > limit || src->height > limit) {
    // One factor for both sides keeps the proportions: 8192x2048 under a limit of 4096 gives 0.5,
    // so 4096x1024. A very thin picture keeps at least one pixel.
    double s = std::min(double(limit) / src->width, double(limit) / src->height);
    auto w = std::max<uint32_t>(1, static_cast<uint32_t>(src->width * s));
    auto h = std::max<uint32_t>(1, static_cast<uint32_t>(src->height * s));
    converted = image::resize(*src, w, h, image::Filter::Triangle);
    src = &converted;
  }

  // Bounded, since glGetError may report an error forever when no context is current.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }  // errors left by others must not count as ours
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return nullptr;
  GLint previous = 0;
  // The caller's binding is put back after the upload, so drawing code that relies on it is not
  // disturbed.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows of four-byte pixels always meet this alignment, so no padding is expected between them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(src->width), static_cast<GLsizei>(src->height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, src->data.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &id);
    return nullptr;
  }
  ++uploads_;
  return std::make_shared<GlTexture>(std::move(name), img.width, img.height, id);
}

}  // namespace lumivista::gui
