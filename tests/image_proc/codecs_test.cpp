/*
 * Builds small synthetic pictures, turns them into file bytes and checks what the image decoders
 * make of them: pixels, sizes, channel counts and error texts. The helper encoders near the top
 * return a file as a string of bytes, which a test passes to decode for a whole picture, to
 * decode_rows for rows delivered into a sink, or to decode_rgba_scaled for a picture of a chosen
 * size. The bad-input tests start from good files and cut them or patch fixed header offsets, so
 * they depend on the byte layout the encoders write. The last tests cover malformed input to the
 * encoders and conversions between channel layouts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <webp/encode.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include "image_proc/image.hpp"
#include "image_proc/resample.hpp"
#include "image_proc/sample_images.hpp"

namespace lumivista {
namespace {

using image::Image;
using test::gradient_image;
using test::noise_image;

// A failed encode is recorded but does not stop the test: the caller gets an empty string, and the
// decode that follows then fails on it. The error is read only on failure, since gtest evaluates
// the streamed part only then.
std::string must(Result<std::string> r) {
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : std::string();
}

// ---- encoders for the formats we only decode ------------------------------

std::string webp_lossless(const Image& img) {
  uint8_t* out = nullptr;
  // The stride is in bytes, not pixels, and assumes rows packed without padding.
  int stride = static_cast<int>(img.width * img.channels);
  size_t n = img.channels == 4
                 ? WebPEncodeLosslessRGBA(img.data.data(), int(img.width), int(img.height), stride, &out)
                 : WebPEncodeLosslessRGB(img.data.data(), int(img.width), int(img.height), stride, &out);
  // The bytes are copied out before WebPFree, because libwebp allocated the buffer and it must be
  // released with libwebp's own function.
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

std::string bmp(const Image& img) {
  std::string s;
  // stb hands over the file in several pieces, so the callback appends. It captures nothing, as a
  // plain C function pointer is needed, and reaches the string through ctx.
  stbi_write_bmp_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &s, int(img.width), int(img.height), img.channels, img.data.data());
  return s;
}

// A GIF with a global palette. The LZW stream restarts with a clear code
// before the code width would grow, so no real compressor is needed.
std::string gif(uint32_t w, uint32_t h, const std::vector<std::array<uint8_t, 3>>& palette,
                const std::vector<uint8_t>& indices) {
  // Indices must stay below 16. A shorter palette is filled up with black below, and entries past
  // the sixteenth are ignored.
  const int bits = 4;  // 16-entry palette
  std::string s = "GIF89a";
  auto u16 = [&](uint32_t v) { s += char(v & 0xFF), s += char(v >> 8); };
  u16(w), u16(h);
  // 0xF0 | 3 is 0xF3: a global palette is present, and its size is 2 to the power 3 + 1, which is
  // 16 entries. The zero bytes are appended as characters, because a "\0" literal would append
  // nothing.
  s += char(0xF0 | (bits - 1)), s += '\0', s += '\0';
  for (int i = 0; i < (1 << bits); ++i)
    for (int c = 0; c < 3; ++c) s += char(i < int(palette.size()) ? palette[i][c] : 0);
  s += ',';
  u16(0), u16(0), u16(w), u16(h);
  s += '\0';
  s += char(bits);
  std::string data;
  uint32_t acc = 0, nacc = 0;
  // Codes are 5 bits wide: 0 to 15 are palette indices, 16 is the clear code and 17 ends the
  // stream.
  const uint32_t width = bits + 1, clear = 1u << bits;
  // Packs codes from the lowest bit up, as GIF wants. Clear (16) followed by index 1 gives 16 | 1
  // << 5 = 0x30 with 10 bits held: one byte 0x30 goes out and 2 bits wait for the next code.
  auto put = [&](uint32_t code) {
    acc |= code << nacc, nacc += width;
    while (nacc >= 8) data += char(acc & 0xFF), acc >>= 8, nacc -= 8;
  };
  for (size_t i = 0; i < indices.size(); ++i) {
    // A clear goes out before every 13th index. The decoder adds one table entry for each code
    // after the first, so 13 indices fill entries 18 to 29, short of the point where codes would
    // become 6 bits wide. A longer run would put reader and writer out of step.
    if (i % ((1u << bits) - 3) == 0) put(clear);
    put(indices[i]);
  }
  put(clear + 1);
  // The bits left over after the end code go out as a last byte, padded with zeros.
  if (nacc) data += char(acc & 0xFF);
  // The data is split into blocks of at most 255 bytes, each led by its length, and a zero length
  // ends them. A 48x32 picture takes 1536 indices, 119 clears and one end code, 8280 bits or 1035
  // bytes: four full blocks and one of 15.
  for (size_t i = 0; i < data.size(); i += 255) {
    size_t n = std::min<size_t>(255, data.size() - i);
    s += char(n);
    s += data.substr(i, n);
  }
  s += '\0';
  s += ';';
  return s;
}

// A 16-bit PNG through libpng's simplified writer (1 or 3 channels).
std::string png16(uint32_t w, uint32_t h, int channels, const std::vector<uint16_t>& values) {
  png_image pi{};
  // The simplified API refuses a png_image whose version is not set, so this must come before the
  // write calls.
  pi.version = PNG_IMAGE_VERSION;
  pi.width = w;
  pi.height = h;
  pi.format = channels == 1 ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_LINEAR_RGB;
  png_alloc_size_t size = 0;
  // With no memory given, this call only works out the size. The second call writes into a buffer
  // of that size and sets size to the length used. The first 0 keeps the samples at 16 bits, the
  // second means tightly packed rows.
  EXPECT_TRUE(png_image_write_to_memory(&pi, nullptr, &size, 0, values.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, values.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// An Adam7-interlaced PNG (8-bit, 1 to 4 channels). The setjmp frame holds
// nothing with a destructor.
struct PngOut {
  std::string bytes;
  // Pointers into the source image, which must outlive the write.
  std::vector<png_bytep> rows;
};

// On an error libpng jumps back to the setjmp, which then returns nonzero, and the result is
// false. The string and the row list live in the caller, so the jump passes over no destructor and
// the caller can still free png and info.
bool write_interlaced(png_structp png, png_infop info, const Image* img, PngOut* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Indexed by channels - 1, so 3 channels give PNG_COLOR_TYPE_RGB. An image with 0 or more than 4
  // channels would read outside the table.
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(
      png, out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<PngOut*>(png_get_io_ptr(p))->bytes.append(reinterpret_cast<char*>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, img->width, img->height, 8, kTypes[img->channels - 1], PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng goes over the rows once for each Adam7 pass, so every row pointer has to be in place
  // before this call.
  png_write_image(png, out->rows.data());
  png_write_end(png, nullptr);
  return true;
}

std::string png_interlaced(const Image& img) {
  PngOut out;
  // The cast is there because png_write_image takes pointers to non-const rows; the pixels are
  // read, not changed.
  for (uint32_t y = 0; y < img.height; ++y) out.rows.push_back(const_cast<png_bytep>(img.at(0, y)));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  EXPECT_TRUE(write_interlaced(png, info, &img, &out));
  // Reached whether or not the write succeeded, as the EXPECT above does not return. It frees both
  // structures.
  png_destroy_write_struct(&png, &info);
  return std::move(out.bytes);
}

// Copies each row as it is handed over, keeping no picture of its own.
class RowCollector : public image::RowSink {
 public:
  // Sizes the picture and the one-row buffer from what the decoder announces, so it has to run
  // before row and row_done.
  Status begin(uint32_t w, uint32_t h, uint8_t channels) override {
    img = Image::filled(w, h, channels);
    row_.resize(size_t{w} * channels);
    return ok();
  }
  // The same buffer is given for every row. A decoder that went back to an earlier row, or filled
  // two at once, would spoil the collected picture.
  uint8_t* row(uint32_t) override { return row_.data(); }
  void row_done(uint32_t y) override {
    // Rows must arrive as 0, 1, 2 and so on, with none skipped or repeated. Afterwards next is the
    // number of rows delivered.
    EXPECT_EQ(y, next++);
    std::copy(row_.begin(), row_.end(), img.at(0, y));
  }
  Image img;
  uint32_t next = 0;

 private:
  std::vector<uint8_t> row_;
};

// ---- round trips ------------------------------------------------------------

TEST(Codecs, LosslessRoundTrips) {
  struct Case {
    const char* name;
    std::function<std::string(const Image&)> encode;
    uint8_t channels_in, channels_out;
  } cases[] = {
      {"png grey", [](const Image& i) { return must(image::encode_png(i)); }, 1, 1},
      {"png grey+alpha", [](const Image& i) { return must(image::encode_png(i)); }, 2, 2},
      {"png rgb", [](const Image& i) { return must(image::encode_png(i)); }, 3, 3},
      {"png rgba", [](const Image& i) { return must(image::encode_png(i)); }, 4, 4},
      {"png grey, interlaced", png_interlaced, 1, 1},
      {"png rgba, interlaced", png_interlaced, 4, 4},
      {"webp rgb", webp_lossless, 3, 3},
      {"webp rgba", webp_lossless, 4, 4},
      {"bmp rgb", bmp, 3, 3},
      {"bmp rgba", bmp, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 37 pixels a 3-channel row is 111 bytes, which BMP pads to 112, and neither side is a
    // multiple of the 8x8 Adam7 tile. With 2 or 4 channels the last byte of a pixel is alpha, and
    // setting its low bit below keeps it at 1 or more.
    Image src = noise_image(37, 23, c.channels_in);
    // Lossless WebP may change the colour of fully transparent pixels.
    if (c.channels_in % 2 == 0)
      for (size_t i = c.channels_in - 1; i < src.data.size(); i += c.channels_in) src.data[i] |= 1;
    const std::string file = c.encode(src);
    auto back = image::decode(file);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->width, 37u);
    EXPECT_EQ(back->height, 23u);
    // Checked as an ASSERT, because comparing the data means little once the channel counts
    // differ.
    ASSERT_EQ(back->channels, c.channels_out);
    EXPECT_TRUE(back->data == src.data);
    // Row by row into a sink that keeps no picture: the same rows, in order.
    RowCollector rows;
    auto size = image::decode_rows(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()), rows);
    ASSERT_TRUE(size) << size.error().full();
    EXPECT_EQ(*size, (image::ImageSize{37, 23}));
    EXPECT_EQ(rows.next, 23u);
    EXPECT_TRUE(rows.img == *back);
  }
}

TEST(Codecs, GifGivesRgbaOfItsPalette) {
  std::vector<std::array<uint8_t, 3>> palette = {{0, 0, 0}, {255, 0, 0}, {0, 200, 0}, {10, 20, 250}, {255, 255, 255}};
  const uint32_t w = 9, h = 7;
  std::vector<uint8_t> idx(w * h);
  // The row number is added so that rows do not simply continue one pattern: pixel 9, the first of
  // row 1, gets (63 + 1) % 5 = 4. The 63 pixels also need five clear codes, so the restart in gif
  // is exercised.
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t((i * 7 + i / w) % palette.size());
  auto img = image::decode(gif(w, h, palette, idx));
  ASSERT_TRUE(img) << img.error().full();
  ASSERT_EQ(img->width, w);
  ASSERT_EQ(img->height, h);
  ASSERT_EQ(img->channels, 4);
  for (size_t i = 0; i < idx.size(); ++i) {
    const uint8_t* p = &img->data[i * 4];
    // Alpha is 255 throughout, since gif writes no extension that names a transparent colour. The
    // outer parentheses keep the commas in the braces from splitting the macro's arguments.
    ASSERT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<uint8_t, 4>{palette[idx[i]][0], palette[idx[i]][1], palette[idx[i]][2], 255}))
        << "pixel " << i;
  }
}

TEST(Codecs, JpegRoundTripIsClose) {
  for (uint8_t channels : {1, 3, 4}) {
    SCOPED_TRACE(int(channels));
    Image src = gradient_image(64, 48, channels);
    auto back = image::decode(must(image::encode_jpeg(src, 95)));
    ASSERT_TRUE(back) << back.error().full();
    Image expected = channels == 4 ? image::to_rgb(src) : src;  // JPEG drops alpha
    ASSERT_EQ(back->channels, expected.channels);
    ASSERT_EQ(back->data.size(), expected.data.size());
    int worst = 0;
    // The bytes are promoted to int before the subtraction, so a negative difference is not
    // wrapped. The largest error of a single sample counts, not the average.
    for (size_t i = 0; i < expected.data.size(); ++i) worst = std::max(worst, std::abs(back->data[i] - expected.data[i]));
    EXPECT_LE(worst, 8);
  }
}

// Asks for at least a given size and records the size the rows come at.
class ScaledProbe : public RowCollector {
 public:
  explicit ScaledProbe(std::optional<image::ImageSize> wanted) : wanted_(wanted) {}
  // Returns the size given to the constructor, whatever the header says; nullopt asks for no
  // reduction. The header is kept so a test can compare the file's own size with the size that
  // begin receives.
  std::optional<image::ImageSize> at_least(const image::PictureHeader& header) override {
    this->header = header.size;
    subsampled = header.colour_subsampled;
    return wanted_;
  }
  image::ImageSize header;
  bool subsampled = false;

 private:
  std::optional<image::ImageSize> wanted_;
};

// Both sides must be covered by the reduced picture, and reduced sizes round up: half of 1201x801
// is 601x401. For 300x200 an eighth, 151x101, is too small, so a quarter is used.
TEST(Codecs, JpegDecodesAtTheSmallestScaleThatKeepsTheSizeAskedFor) {
  const std::string file = must(image::encode_jpeg(gradient_image(1201, 801, 3), 90));
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  struct Case {
    std::optional<image::ImageSize> wanted;
    image::ImageSize decoded;
  } cases[] = {
      {std::nullopt, {1201, 801}},
      {image::ImageSize{601, 401}, {601, 401}},  // 1/2, sizes rounded up
      {image::ImageSize{602, 10}, {1201, 801}},  // half is too narrow: full size
      {image::ImageSize{10, 402}, {1201, 801}},  // half is too low
      {image::ImageSize{300, 200}, {301, 201}},  // 1/4
      {image::ImageSize{1, 1}, {151, 101}},      // 1/8 at most
  };
  for (const auto& c : cases) {
    ScaledProbe probe(c.wanted);
    auto size = image::decode_rows(bytes, probe);
    ASSERT_TRUE(size) << size.error().full();
    // decode_rows returns the size in the file's header even when the rows come smaller; the
    // reduced size is seen in begin and in the number of rows.
    EXPECT_EQ(*size, (image::ImageSize{1201, 801}));
    EXPECT_EQ(probe.header, (image::ImageSize{1201, 801}));
    EXPECT_EQ(probe.img.width, c.decoded.width);
    EXPECT_EQ(probe.img.height, c.decoded.height);
    EXPECT_EQ(probe.next, c.decoded.height);
    EXPECT_TRUE(probe.subsampled);  // colour is kept at half resolution, as cameras do
  }
  // Other formats come at full size whatever is asked, and a grey JPEG has
  // no colour to keep at a lower resolution.
  const std::string as_png = must(image::encode_png(gradient_image(120, 80, 3)));
  // The smallest possible request, so a PNG decoder that did scale would show it in the width.
  ScaledProbe probe(image::ImageSize{1, 1});
  ASSERT_TRUE(image::decode_rows(std::span(reinterpret_cast<const uint8_t*>(as_png.data()), as_png.size()), probe));
  EXPECT_EQ(probe.img.width, 120u);
  EXPECT_FALSE(probe.subsampled);
  const std::string grey = must(image::encode_jpeg(gradient_image(120, 80, 1), 90));
  ScaledProbe grey_probe(std::nullopt);
  ASSERT_TRUE(image::decode_rows(std::span(reinterpret_cast<const uint8_t*>(grey.data()), grey.size()), grey_probe));
  EXPECT_FALSE(grey_probe.subsampled);
}

// A picture decoded to a given size comes as RGBA of that size, box-filtered
// from the smallest JPEG scale that still covers it, and looks as the full
// decode scaled to that size does.
TEST(Codecs, DecodeRgbaScaledLooksAsTheFullDecodeScaledDown) {
  const std::string jpeg = must(image::encode_jpeg(gradient_image(1600, 1200, 3), 90));
  auto decoded = image::decode(jpeg);
  ASSERT_TRUE(decoded) << decoded.error().full();
  const Image full = image::to_rgba(*decoded);
  struct Case {
    uint32_t w, h;
  } cases[] = {
      {0, 0},        // its own size
      {1600, 1200},  // the same
      {800, 600},    // exactly half
      {1080, 810},   // just over half
      {400, 300},    // a quarter
      {150, 113},    // below an eighth
      {2000, 1500},  // enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    image::ImageSize told;
    // The callback is told the picture's own size and answers with the size wanted; 0x0 stands for
    // the picture's own size, which the expected w and h below repeat. For 1080x810 half scale,
    // 800x600, is too small, so the full size has to be read; for 150x113 an eighth, 200x150, is
    // enough.
    auto img = image::decode_rgba_scaled(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()),
                                         [&](image::ImageSize size) {
                                           told = size;
                                           return image::ImageSize{c.w, c.h};
                                         });
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(told, (image::ImageSize{1600, 1200}));
    const uint32_t w = c.w ? c.w : 1600, h = c.h ? c.h : 1200;
    ASSERT_EQ(img->width, w);
    ASSERT_EQ(img->height, h);
    ASSERT_EQ(img->channels, 4);
    Image expected = image::resize(full, w, h, image::Filter::Box);
    int worst = 0;
    for (size_t i = 0; i < expected.data.size(); ++i) worst = std::max(worst, std::abs(img->data[i] - expected.data[i]));
    // Reducing inside the JPEG decoder and then filtering does not round as filtering the full
    // decode does, hence a margin of 3 levels.
    EXPECT_LE(worst, 3);
  }
  // Without a DCT scale the rows go through the same filter: alpha is kept,
  // and the result is the full decode's within rounding.
  const Image rgba = noise_image(90, 60, 4);
  const std::string png = must(image::encode_png(rgba));
  auto small = image::decode_rgba_scaled(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()),
                                         [](image::ImageSize) { return image::ImageSize{31, 20}; });
  ASSERT_TRUE(small) << small.error().full();
  Image expected = image::resize(rgba, 31, 20, image::Filter::Box);
  ASSERT_EQ(small->data.size(), expected.data.size());
  for (size_t i = 0; i < expected.data.size(); ++i) ASSERT_LE(std::abs(small->data[i] - expected.data[i]), 1) << i;
  // A broken JPEG fails as with decode.
  EXPECT_FALSE(image::decode_rgba_scaled(std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size() / 2),
                                         [](image::ImageSize) { return image::ImageSize{400, 300}; }));
}

TEST(Codecs, SixteenBitAndPalettePngBecomeEightBit) {
  // 16-bit values are scaled, not cut: 0x1234 is 18.1 in 8 bits, 0x12DA is 18.8.
  auto grey = image::decode(png16(4, 1, 1, {0x0000, 0xFFFF, 0x1234, 0x12DA}));
  ASSERT_TRUE(grey) << grey.error().full();
  EXPECT_EQ(grey->channels, 1);
  // Scaling divides by 257: 0x12DA is 4826, and 4826 / 257 = 18.8 rounds to 19. Keeping just the
  // high byte would give 18 for both of the last two values.
  EXPECT_EQ(grey->data, (std::vector<uint8_t>{0, 255, 18, 19}));

  auto rgb = image::decode(png16(1, 1, 3, {0xFFFF, 0x0000, 0x7F7F}));
  ASSERT_TRUE(rgb) << rgb.error().full();
  EXPECT_EQ(rgb->channels, 3);
  // 0x7F7F is exactly 127 * 257, so it becomes 127 with no rounding.
  EXPECT_EQ(rgb->data, (std::vector<uint8_t>{255, 0, 127}));

  // A colour-mapped PNG with a transparent entry decodes to RGBA.
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = 2;
  pi.height = 1;
  pi.format = PNG_FORMAT_RGBA_COLORMAP;
  pi.colormap_entries = 2;
  const uint8_t map[] = {255, 0, 0, 255, 0, 0, 255, 0};
  const uint8_t pixels[] = {0, 1};
  // Here size goes in as the room in buf and comes back as the length written, so one call is
  // enough as long as the file fits in 65536 bytes.
  png_alloc_size_t size = 1 << 16;
  std::string buf(size, '\0');
  ASSERT_TRUE(png_image_write_to_memory(&pi, buf.data(), &size, 0, pixels, 0, map));
  buf.resize(size);
  auto pal = image::decode(buf);
  ASSERT_TRUE(pal) << pal.error().full();
  EXPECT_EQ(pal->channels, 4);
  // The second pixel keeps its blue although its alpha is 0: decoding neither clears nor blends
  // transparent colours.
  EXPECT_EQ(pal->data, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 0}));
}

// ---- bad input --------------------------------------------------------------

struct Sample {
  const char* name;
  std::string bytes;
  size_t magic;  // length of the format's signature
};

std::vector<Sample> samples_of_each_format() {
  Image photo = noise_image(48, 32, 3);
  std::vector<uint8_t> idx(48 * 32);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i % 5);
  return {
      {"png", must(image::encode_png(photo)), 8},
      {"jpeg", must(image::encode_jpeg(photo, 90)), 3},
      {"webp", webp_lossless(photo), 12},
      {"bmp", bmp(photo), 2},
      {"gif", gif(48, 32, {{0, 0, 0}, {255, 255, 255}, {9, 9, 9}, {1, 2, 3}, {200, 100, 0}}, idx), 6},
  };
}

TEST(Codecs, TruncatedAndGarbageInputFailsCleanly) {
  // A fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (const auto& s : samples_of_each_format()) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(image::decode(s.bytes)) << image::decode(s.bytes).error().full();
    // The signature is kept, so the format is still recognised and the refusal has to come from
    // that format's own decoder.
    std::string garbage = s.bytes.substr(0, s.magic);
    for (int i = 0; i < 400; ++i) garbage += char(rng());
    // The cuts leave the signature alone, 20 bytes, half the file, and all but the last 30 bytes.
    // The last one reaches past a PNG's 12-byte end chunk, so more than the closing marker is
    // missing.
    for (size_t keep : {s.magic, size_t{20}, s.bytes.size() / 2, s.bytes.size() - 30}) {
      SCOPED_TRACE(keep);
      auto r = image::decode(s.bytes.substr(0, keep));
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().to_string().empty());
    }
    EXPECT_FALSE(image::decode(garbage));
  }
  auto empty = image::decode(std::string_view());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "image data is empty");
  auto text = image::decode(std::string_view("hello, not a picture"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "unrecognised image format");
}

// The CRC that PNG chunks carry, computed bit by bit. 0u - (crc & 1) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch. The range from, from +
// len must lie inside s.
uint32_t crc32_of(const std::string& s, size_t from, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < from + len; ++i) {
    crc ^= uint8_t(s[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Each sample with its header claiming a picture far above the cap; the rest of
// the file is left as it was, so only the header check can refuse it.
TEST(Codecs, OversizedHeaderIsRefusedBeforeDecoding) {
  // Taken by value, because the loop overwrites bytes of the sample.
  for (auto s : samples_of_each_format()) {
    SCOPED_TRACE(s.name);
    std::string& b = s.bytes;
    auto be32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
    };
    std::string name = s.name;
    if (name == "png") {
      // Width is at 16 and height at 20. The CRC at 29 covers the 17 bytes from 12, the chunk's
      // type and its 13 data bytes, so it is computed after both are written. With the old CRC the
      // file could be refused for that instead of its size.
      be32(16, 30000), be32(20, 30000), be32(29, crc32_of(b, 12, 17));
    } else if (name == "jpeg") {
      size_t sof = b.find("\xff\xc0");
      ASSERT_NE(sof, std::string::npos);
      // After the two marker bytes come a 2-byte length and one byte of precision, then height and
      // width. Each becomes 0xF0F0, or 61680.
      b[sof + 5] = b[sof + 6] = b[sof + 7] = b[sof + 8] = char(0xF0);
    } else if (name == "webp") {
      // VP8L: 14 bits of width - 1, then 14 bits of height - 1.
      ASSERT_EQ(b.substr(12, 4), "VP8L");
      // These 24 bits and the low 4 of the next byte are all ones, giving 16384x16384. The OR
      // leaves the upper 4 bits of byte 24, which are not part of the size, as they were.
      b[21] = b[22] = b[23] = char(0xFF);
      b[24] = char(uint8_t(b[24]) | 0x0F);
    } else if (name == "bmp") {
      // Both sides become 65535. Their upper two bytes are zero, so the height stays positive and
      // does not read as a top-down picture.
      b[18] = b[19] = b[22] = b[23] = char(0xFF);
      b[20] = b[24] = char(0x00);
    } else if (name == "gif") {
      b[6] = b[7] = b[8] = b[9] = char(0xFF);
    }
    auto r = image::decode(b);
    ASSERT_FALSE(r);
    // The text is checked as well, since a damaged file could also fail for some other reason.
    EXPECT_NE(r.error().to_string().find("too large"), std::string::npos) << r.error().full();
    EXPECT_NE(r.error().to_string().find("100000000 pixels"), std::string::npos) << r.error().full();
  }
}

// A few bytes that declare a picture just within the cap: deflate shrinks no
// more than 1032 to 1, so they cannot hold its rows, and the sink is never
// asked for the buffer. A flat picture, compressed close to that ratio, decodes.
TEST(Codecs, PngDataFarTooSmallForItsDeclaredSizeIsRefusedBeforeItsBuffer) {
  class Counting : public image::RowSink {
   public:
    // Failing here ends the decode at once if the check under test lets the file through, so row
    // never has to supply memory for it.
    Status begin(uint32_t, uint32_t, uint8_t) override {
      ++begun;
      return fail("no buffer for this picture");
    }
    uint8_t* row(uint32_t) override { return nullptr; }
    void row_done(uint32_t) override {}
    int begun = 0;
  };
  std::string b = must(image::encode_png(Image::filled(8, 8, 3, 0)));
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
  };
  // 10000x10000 is exactly the 100000000-pixel cap, so the cap does not refuse it. Its RGB rows
  // need 300 million bytes, while under 100 bytes of deflate data can give at most about 103
  // thousand.
  be32(16, 10000), be32(20, 10000), be32(29, crc32_of(b, 12, 17));
  ASSERT_LT(b.size(), 100u);
  Counting sink;
  auto r = image::decode_rows(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(sink.begun, 0);
  EXPECT_NE(r.error().to_string().find("too small for 10000x10000"), std::string::npos) << r.error().full();

  const std::string flat = must(image::encode_png(Image::filled(3000, 3000, 1, 0)));
  // Makes sure the flat picture is a hard case: 9 million pixels in fewer than 9000 bytes, a ratio
  // above 1000 and close to the limit of 1032. A stricter limit would wrongly refuse it.
  ASSERT_LT(flat.size() * 1000, 3000u * 3000u);
  auto back = image::decode(flat);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->width, 3000u);
  EXPECT_TRUE(std::all_of(back->data.begin(), back->data.end(), [](uint8_t v) { return v == 0; }));
}

// A negative height stores the rows top first; the picture is the same.
TEST(Codecs, TopDownBmpDecodesAsTheBottomUpOne) {
  const Image src = noise_image(37, 23, 3);
  const std::string bottom_up = bmp(src);
  ASSERT_EQ(bottom_up[14], char(40));  // the 40-byte header: height at 22, rows from 54
  std::string top_down = bottom_up;
  // -23 is 0xFFFFFFE9, stored as E9 FF FF FF.
  const uint32_t height = uint32_t(-23);  // little-endian, two's complement
  for (int i = 0; i < 4; ++i) top_down[22 + i] = char(height >> (8 * i));
  // Rows are padded to a multiple of 4 bytes: (111 + 3) / 4 * 4 = 112. The padding moves along
  // with its row.
  const size_t row = (37 * 3 + 3) / 4 * 4;
  for (size_t y = 0; y < 23; ++y)
    top_down.replace(54 + y * row, row, bottom_up.substr(54 + (22 - y) * row, row));
  auto back = image::decode(top_down);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->height, 23u);
  EXPECT_TRUE(back->data == src.data);
}

TEST(Codecs, EncodersRefuseMalformedImages) {
  // Holds 47 bytes where 4x4x3 needs 48, so an encoder that trusted the sizes would read past the
  // end. The 0x5 picture is consistent with its empty data and has to be refused for having no
  // pixels.
  Image wrong_size = Image::filled(4, 4, 3);
  wrong_size.data.pop_back();
  Image no_pixels = Image::filled(0, 5, 3);
  Image five_channels = Image::filled(2, 2, 5);
  for (const Image* img : {&wrong_size, &no_pixels, &five_channels}) {
    EXPECT_FALSE(image::encode_png(*img));
    EXPECT_FALSE(image::encode_jpeg(*img, 90));
  }
}

TEST(ImageConversions, ChannelLayouts) {
  Image ga{.width = 1, .height = 1, .channels = 2, .data = {100, 7}};
  Image rgb{.width = 1, .height = 1, .channels = 3, .data = {255, 0, 0}};
  Image rgba{.width = 1, .height = 1, .channels = 4, .data = {0, 255, 0, 0}};
  EXPECT_EQ(image::to_rgba(ga).data, (std::vector<uint8_t>{100, 100, 100, 7}));
  EXPECT_EQ(image::to_rgba(rgb).data, (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(image::to_rgb(ga).data, (std::vector<uint8_t>{100, 100, 100}));
  // Alpha is dropped without blending: a fully transparent green stays full green.
  EXPECT_EQ(image::to_rgb(rgba).data, (std::vector<uint8_t>{0, 255, 0}));
  // Luma weights 0.2126, 0.7152, 0.0722; alpha ignored.
  EXPECT_EQ(image::to_grey(rgb).data, (std::vector<uint8_t>{54}));
  // 255 * 0.7152 is 182.4, so 182, and the pixel's alpha of 0 does not darken it. Likewise pure
  // red above gives 255 * 0.2126 = 54.2, so 54.
  EXPECT_EQ(image::to_grey(rgba).data, (std::vector<uint8_t>{182}));
  EXPECT_EQ(image::to_grey(ga).data, (std::vector<uint8_t>{100}));
}

}  // namespace
}  // namespace lumivista
