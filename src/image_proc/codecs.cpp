// Decoding and encoding: libpng, libjpeg-turbo and libwebp, stb_image for BMP
// and GIF. libpng and libjpeg report fatal errors by longjmp, so each of their
// calls runs in a small function whose only state lives in a struct reached
// through a pointer: nothing with a destructor is skipped by the jump and no
// local is changed between setjmp and longjmp.
#include "image_proc/image.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb_image.h>

namespace lumivista::image {

namespace {

// Turns picture files into rows of 8-bit pixels and images back into PNG or JPEG. Decoding picks a
// codec from the leading bytes, or from the caller's choice, checks the size in the header, then
// drives the RowSink in a fixed order: at_least, begin, then row and row_done from the top down.
// PNG and JPEG keep their working state in a heap struct that the library callbacks reach through
// a pointer. BMP and GIF are first checked for missing data, then decoded whole and copied out.
// ImageSink is the sink that collects the rows into one Image.
enum class Format { Png, Jpeg, Webp, Bmp, Gif, Unknown };

// The length is compared first, so input shorter than offset plus magic gives false and memcmp
// stays within the span.
bool starts_with(std::span<const uint8_t> b, std::string_view magic, size_t offset = 0) {
  return b.size() >= offset + magic.size() && std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}

// RIFF is a container shared with other kinds of file, so WebP also needs its own tag at byte 8,
// after the four-byte length. The two-letter BMP mark is the weakest test and comes last.
Format sniff(std::span<const uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, "\xff\xd8\xff")) return Format::Jpeg;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return Format::Webp;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::Gif;
  if (starts_with(b, "BM")) return Format::Bmp;
  return Format::Unknown;
}

// Checks the header's size against the cap before anything is allocated.
Status check_size(std::string_view format, uint64_t width, uint64_t height) {
  // Both values are 64-bit, so the product of two 32-bit header fields cannot wrap. 10000x10000 is
  // exactly the limit of 100,000,000 and passes; 10001x10000 is refused.
  if (width == 0 || height == 0) return fail("{} image has no pixels ({}x{})", format, width, height);
  if (width * height > kMaxDecodedPixels)
    return fail("{} image too large: {}x{} exceeds the limit of {} pixels", format, width, height,
                kMaxDecodedPixels);
  return ok();
}

// ---- PNG ------------------------------------------------------------------

struct PngState {
  // Not owned: the caller's bytes must stay in place for the whole decode.
  std::span<const uint8_t> input;
  // Bytes already handed to libpng; never more than input.size(), so the subtraction in
  // png_read_bytes cannot wrap.
  size_t pos = 0;
  std::string error;
  RowSink* sink = nullptr;
  ImageSize size;
  std::vector<uint8_t> whole;  // an interlaced picture, when the sink keeps none
  // Row pointers for the calls that take a whole picture. They live here and not in the setjmp
  // function, so a jump skips no destructor.
  std::vector<png_bytep> rows;
  std::string encoded;
  // Set for encoding only, as sink and input are set for decoding only.
  const Image* source = nullptr;
};

PngState* png_state(png_structp png) {
  // Both the error pointer and the I/O pointer are set to the state.
  return static_cast<PngState*>(png_get_error_ptr(png));
}

// libpng requires that an error handler does not return. The message is copied first, because the
// jump lands in a branch that only returns false and the caller reads the text from the state.
void png_on_error(png_structp png, png_const_charp message) {
  png_state(png)->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  PngState* st = static_cast<PngState*>(png_get_io_ptr(png));
  // A short read must end in png_error, which jumps and does not come back; otherwise memcpy would
  // read past the input.
  if (st->input.size() - st->pos < length) png_error(png, "unexpected end of data");
  std::memcpy(out, st->input.data() + st->pos, length);
  st->pos += length;
}

// Outside the setjmp frames below: a Status has a destructor.
bool sink_begin(RowSink& sink, uint32_t w, uint32_t h, uint8_t channels, std::string& error) {
  // The Status is destroyed when this function returns, so the caller, which holds a live setjmp,
  // sees only a bool and the text.
  if (auto s = sink.begin(w, h, channels); !s) {
    error = s.error().to_string();
    return false;
  }
  return true;
}

bool header_size_ok(std::string_view format, uint64_t w, uint64_t h, std::string& error) {
  if (auto s = check_size(format, w, h); !s) {
    error = s.error().to_string();
    return false;
  }
  return true;
}

// Deflate shrinks data at most 1032 to 1 (two bits for 258 bytes), so a
// picture whose rows need more than that many times the bytes left after its
// header cannot be there: refused before its buffer is made. Rows are counted
// without their filter bytes, so no real picture comes near the bound.
constexpr uint64_t kDeflateMaxRatio = 1032;

bool png_data_can_fill(uint64_t w, uint64_t h, uint64_t row_bytes, uint64_t data_bytes, std::string& error) {
  // Multiplying the data side avoids the rounding of a division. A 1000x1000 RGB picture has
  // 3,000,000 bytes of rows: 2907 bytes of data give 3,000,024 and pass, 2906 give 2,998,992 and
  // are refused.
  if (data_bytes * kDeflateMaxRatio >= h * row_bytes) return true;
  error = fmt::format("{} bytes of data are too small for {}x{}", data_bytes, w, h);
  return false;
}

// Returns false with st->error set on any failure.
bool png_decode_into(png_structp png, png_infop info, PngState* st) {
  // An error in any libpng call below comes back here with a non-zero value. The jump buffer is
  // valid only while this function is running, so all the calls that may fail are made from inside
  // it.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, st, png_read_bytes);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (!header_size_ok("PNG", width, height, st->error)) return false;
  // The row size is asked for before any transformation is set, so it is the size as stored in the
  // file, which is what the compressed data has to fill.
  if (!png_data_can_fill(width, height, png_get_rowbytes(png, info), st->input.size() - st->pos, st->error))
    return false;
  st->size = {width, height};
  // The answer is not used, since libpng has no reduced-size decode; the call still gives the sink
  // the header before begin.
  st->sink->at_least(PictureHeader{st->size});
  int colour = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  // These transformations bring the stored layouts to 8 bits per channel: palette to RGB, 1, 2 or
  // 4-bit grey to 8, a transparency chunk to an alpha channel, 16 bits scaled down. A palette
  // picture with transparency therefore arrives as four channels.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (interlaced) png_set_interlace_handling(png);
  // Applies the transformations to the info struct. The channel count and row size read below
  // would describe the stored layout if they were asked for earlier.
  png_read_update_info(png, info);
  int channels = png_get_channels(png, info);
  const size_t row_bytes = size_t{width} * channels;
  // The sink is told width times channels bytes per row, so libpng must be about to write exactly
  // that many; a different figure would overrun or underfill the sink's row.
  if (channels < 1 || channels > 4 || png_get_rowbytes(png, info) != row_bytes) {
    st->error = "unsupported PNG pixel layout";
    return false;
  }
  RowSink& sink = *st->sink;
  if (!sink_begin(sink, width, height, static_cast<uint8_t>(channels), st->error)) return false;
  if (!interlaced) {
    // Row by row: only one row of the picture is ever held here.
    for (png_uint_32 y = 0; y < height; ++y) {
      // The sink is asked for its pointer on every row, so it may hand out the same one-row buffer
      // again after row_done.
      png_read_row(png, sink.row(y), nullptr);
      sink.row_done(y);
    }
    return true;
  }
  // The passes of an interlaced picture fill every row more than once.
  uint8_t* whole = sink.whole();
  // Without a buffer from the sink the picture is gathered in the state, which costs a full
  // picture of memory for the length of the decode.
  if (!whole) {
    st->whole.resize(row_bytes * height);
    whole = st->whole.data();
  }
  st->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = whole + row_bytes * y;
  png_read_image(png, st->rows.data());
  // Rows are reported only after the last pass, since none is sure to be final before it. They are
  // copied when the state's own buffer was used; when the sink lent its buffer the pointers are
  // equal and only row_done is left to call.
  for (png_uint_32 y = 0; y < height; ++y) {
    if (whole != sink.whole()) std::memcpy(sink.row(y), st->rows[y], row_bytes);
    sink.row_done(y);
  }
  return true;
}

Result<ImageSize> decode_png(std::span<const uint8_t> bytes, RowSink& sink) {
  // On the heap, so its address is fixed for the callbacks and its members are destroyed here in
  // the normal way, whether or not libpng jumped.
  auto st = std::make_unique<PngState>();
  st->input = bytes;
  st->sink = &sink;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st.get(), png_on_error, png_on_warning);
  if (!png) return fail("PNG decoder could not be created");
  png_infop info = png_create_info_struct(png);
  bool done = info && png_decode_into(png, info, st.get());
  // Reached after success and failure alike, because the jump ends inside png_decode_into. It
  // comes before the return that reports the error.
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  // An empty text means no handler ran, which is the case when the info struct could not be
  // allocated.
  if (!done) return fail("PNG decoding failed: {}", st->error.empty() ? "out of memory" : st->error);
  return st->size;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  // libpng delivers the file in pieces of its own choosing; appending them in order builds the
  // complete file.
  static_cast<PngState*>(png_get_io_ptr(png))->encoded.append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

bool png_encode_from(png_structp png, png_infop info, PngState* st) {
  if (setjmp(png_jmpbuf(png))) return false;
  const Image& img = *st->source;
  // Indexed by channels minus one: 3 channels take entry 2, RGB. check_encodable has already
  // limited the count to 1 to 4, which keeps the index in range.
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, st, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, img.width, img.height, 8, kColourTypes[img.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  st->rows.resize(img.height);
  // libpng takes non-const row pointers but does not write through them when encoding.
  for (uint32_t y = 0; y < img.height; ++y) st->rows[y] = const_cast<png_bytep>(img.at(0, y));
  png_write_image(png, st->rows.data());
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG -----------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg only knows a pointer to this part, and the handlers cast
  // that pointer back to JpegError to reach the jump buffer and the flag.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // Set by jpeg_on_message and polled by the decode loop, because a warning does not stop libjpeg
  // by itself.
  bool truncated = false;
};

struct JpegState {
  std::span<const uint8_t> input;
  std::string error;
  RowSink* sink = nullptr;
  ImageSize size;
  // One row of four-channel pixels, used only for CMYK pictures, whose rows are wider than the
  // three-channel row the sink provides.
  std::vector<uint8_t> cmyk_row;
  const Image* source = nullptr;
  int quality = 90;
  // Allocated by jpeg_mem_dest with malloc, not with new, so it is released with free.
  unsigned char* encoded = nullptr;
  unsigned long encoded_size = 0;
};

// libjpeg expects error_exit not to return, and its standard handler ends the process. The message
// code stays in the error manager, so the text is formatted after the jump.
void jpeg_on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void jpeg_on_message(j_common_ptr cinfo, int level) {
  // A warning about data ending early means the picture would be completed
  // with filler; that counts as a failed decode rather than a print of half a photo.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(cinfo->err)->truncated = true;
}

std::string jpeg_message(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {};
  cinfo->err->format_message(cinfo, text);
  return text;
}

// The DCT scale denominator: the largest of 2, 4 and 8 that keeps the decoded
// picture at least as large as asked (the decoder rounds sizes up), else 1.
unsigned jpeg_scale_for(uint32_t width, uint32_t height, std::optional<ImageSize> at_least) {
  if (!at_least) return 1;
  // Rounds up as the decoder does: a width of 4001 at scale 1/2 gives 2001.
  auto scaled = [](uint32_t n, unsigned d) { return (n + d - 1) / d; };
  unsigned denom = 1;
  for (unsigned d : {2u, 4u, 8u}) {
    // For 4000x3000 with at least 900x700 wanted, 2 gives 2000x1500 and 4 gives 1000x750, both
    // large enough; 8 gives 500x375, which ends the loop with 4. Both sides must be large enough,
    // and a larger denominator can only be smaller still.
    if (scaled(width, d) < at_least->width || scaled(height, d) < at_least->height) break;
    denom = d;
  }
  return denom;
}

bool jpeg_decode_into(jpeg_decompress_struct* cinfo, JpegError* err, JpegState* st) {
  // Set before the decompressor is created, so that an error during creation also has a place to
  // land.
  if (setjmp(err->jump)) {
    st->error = jpeg_message(reinterpret_cast<j_common_ptr>(cinfo));
    return false;
  }
  jpeg_create_decompress(cinfo);
  // Only the pointer is kept, so the input must outlive the decode.
  jpeg_mem_src(cinfo, st->input.data(), st->input.size());
  jpeg_read_header(cinfo, TRUE);
  if (!header_size_ok("JPEG", cinfo->image_width, cinfo->image_height, st->error)) return false;
  // The size from the header, which decode_jpeg returns. The sink's begin may be given a smaller
  // one when a DCT scale is chosen below.
  st->size = {cinfo->image_width, cinfo->image_height};
  // libjpeg can turn YCCK into CMYK but neither of them into RGB, so these pictures are read as
  // four channels and converted row by row further down.
  bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  bool inverted = cinfo->saw_Adobe_marker;
  if (cmyk)
    cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->num_components == 1)
    cinfo->out_color_space = JCS_GRAYSCALE;
  else
    cinfo->out_color_space = JCS_RGB;
  PictureHeader header{st->size};
  // A component is subsampled when its sampling factor is below the largest in either direction.
  // With brightness at 2x2 and colour at 1x1 the flag is set; with all components at 1x1 it stays
  // false.
  int most_h = 1, most_v = 1;
  for (int c = 0; c < cinfo->num_components; ++c)
    most_h = std::max(most_h, cinfo->comp_info[c].h_samp_factor), most_v = std::max(most_v, cinfo->comp_info[c].v_samp_factor);
  for (int c = 0; c < cinfo->num_components; ++c)
    header.colour_subsampled |= cinfo->comp_info[c].h_samp_factor < most_h || cinfo->comp_info[c].v_samp_factor < most_v;
  cinfo->scale_num = 1;
  // The scale has to be set after the header is read and before jpeg_start_decompress, which fixes
  // output_width and output_height from it.
  cinfo->scale_denom = jpeg_scale_for(cinfo->image_width, cinfo->image_height, st->sink->at_least(header));
  jpeg_start_decompress(cinfo);
  // Taken from the started decoder: 1 for grey, 3 for RGB. CMYK counts as 3, since the sink
  // receives the converted row.
  uint8_t channels = cmyk ? 3 : static_cast<uint8_t>(cinfo->output_components);
  RowSink& sink = *st->sink;
  if (!sink_begin(sink, cinfo->output_width, cinfo->output_height, channels, st->error)) return false;
  if (cmyk) st->cmyk_row.resize(size_t{cinfo->output_width} * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    // Read before the call, because jpeg_read_scanlines advances output_scanline.
    const uint32_t y = cinfo->output_scanline;
    uint8_t* row = sink.row(y);
    JSAMPROW target = cmyk ? st->cmyk_row.data() : row;
    jpeg_read_scanlines(cinfo, &target, 1);
    if (cmyk) {
      // Adobe writes CMYK inverted, so each value already is "amount of light";
      // other writers store ink amounts.
      uint8_t* s = st->cmyk_row.data();
      // With ink amounts 0, 255, 255, 0 the inversion gives 255, 0, 0, 255, and multiplying each
      // colour by the last value gives RGB 255, 0, 0: pure red. The source moves four bytes for
      // every three written.
      for (uint32_t x = 0; x < cinfo->output_width; ++x, s += 4, row += 3) {
        if (!inverted)
          for (int c = 0; c < 4; ++c) s[c] = static_cast<uint8_t>(255 - s[c]);
        row[0] = static_cast<uint8_t>(s[0] * s[3] / 255);
        row[1] = static_cast<uint8_t>(s[1] * s[3] / 255);
        row[2] = static_cast<uint8_t>(s[2] * s[3] / 255);
      }
    }
    // Tested before row_done, so the sink is never told that a row made after the data ran out is
    // complete.
    if (err->truncated) {
      st->error = "JPEG data ends before the image is complete";
      return false;
    }
    sink.row_done(y);
  }
  jpeg_finish_decompress(cinfo);
  // Finishing reads on to the end marker, so the data can also be found to end early after the
  // last row.
  if (err->truncated) {
    st->error = "JPEG data ends before the image is complete";
    return false;
  }
  return true;
}

Result<ImageSize> decode_jpeg(std::span<const uint8_t> bytes, RowSink& sink) {
  auto st = std::make_unique<JpegState>();
  st->input = bytes;
  st->sink = &sink;
  // Value-initialised to zeros, so that jpeg_destroy_decompress finds no memory manager and does
  // nothing if creation failed.
  auto cinfo = std::make_unique<jpeg_decompress_struct>();
  auto err = std::make_unique<JpegError>();
  // The error manager must be in place before the decompressor is created, since creation can
  // already report an error. jpeg_std_error fills in all the handlers, so the two replacements
  // have to follow it.
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_on_error;
  err->mgr.emit_message = jpeg_on_message;
  bool done = jpeg_decode_into(cinfo.get(), err.get(), st.get());
  jpeg_destroy_decompress(cinfo.get());
  if (!done) return fail("JPEG decoding failed: {}", st->error);
  return st->size;
}

bool jpeg_encode_from(jpeg_compress_struct* cinfo, JpegError* err, JpegState* st) {
  if (setjmp(err->jump)) {
    st->error = jpeg_message(reinterpret_cast<j_common_ptr>(cinfo));
    return false;
  }
  const Image& img = *st->source;
  jpeg_create_compress(cinfo);
  // Starting from a null pointer makes the library allocate the output and grow it as needed. The
  // final address and size are stored by jpeg_finish_compress.
  jpeg_mem_dest(cinfo, &st->encoded, &st->encoded_size);
  cinfo->image_width = img.width;
  cinfo->image_height = img.height;
  cinfo->input_components = img.channels;
  // Only 1 or 3 channels arrive here, as encode_jpeg has removed any alpha.
  cinfo->in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also set a quality
  // of their own, so the wanted quality comes after.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, st->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    // libjpeg takes non-const rows but only reads them when compressing.
    JSAMPROW row = const_cast<JSAMPROW>(img.at(0, cinfo->next_scanline));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// ---- WebP -----------------------------------------------------------------

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "data ends before the image is complete";
  }
  // Reached only for a status value outside the listed ones.
  return "unknown error";
}

// Incremental decoding, so rows reach the sink as soon as they are decoded.
Result<ImageSize> decode_webp(std::span<const uint8_t> bytes, RowSink& sink) {
  WebPBitstreamFeatures features;
  if (VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &features); s != VP8_STATUS_OK)
    return fail("WebP decoding failed: {}", webp_status_text(s));
  // Refused here, since the decoder used below handles single pictures only.
  if (features.has_animation) return fail("WebP decoding failed: animated images are not supported");
  const auto width = static_cast<uint32_t>(features.width), height = static_cast<uint32_t>(features.height);
  if (auto s = check_size("WebP", width, height); !s) return fail(s.error());
  sink.at_least(PictureHeader{{width, height}});
  const uint8_t channels = features.has_alpha ? 4 : 3;
  if (auto s = sink.begin(width, height, channels); !s) return fail(s.error());
  const WEBP_CSP_MODE mode = channels == 4 ? MODE_RGBA : MODE_RGB;
  const size_t row_bytes = size_t{width} * channels;
  // Asked for after begin, because a sink such as ImageSink creates its buffer there.
  uint8_t* whole = sink.whole();
  // With a buffer from the sink the decoder writes straight into it, at a stride without padding.
  // Otherwise it makes a buffer of its own and the rows are copied out in the loop. WebPIDelete
  // frees the decoder on every return.
  std::unique_ptr<WebPIDecoder, void (*)(WebPIDecoder*)> dec(
      whole ? WebPINewRGB(mode, whole, row_bytes * height, static_cast<int>(row_bytes)) : WebPINewRGB(mode, nullptr, 0, 0),
      WebPIDelete);
  if (!dec) return fail("WebP decoder could not be created");
  constexpr size_t kChunk = 64 * 1024;
  // The number of rows already given to the sink, and so also the index of the next one.
  uint32_t handed = 0;
  VP8StatusCode status = VP8_STATUS_SUSPENDED;
  for (size_t fed = 0; status == VP8_STATUS_SUSPENDED && fed < bytes.size();) {
    // WebPIUpdate takes the data from the start each time, so fed is the running total and not the
    // size of a piece. A 150,000-byte file is passed as 65,536, then 131,072, then 150,000 bytes.
    fed = std::min(bytes.size(), fed + kChunk);
    status = WebPIUpdate(dec.get(), bytes.data(), fed);
    if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED) break;
    int last_y = 0, stride = 0;
    const uint8_t* rgb = WebPIDecGetRGB(dec.get(), &last_y, nullptr, nullptr, &stride);
    // No rows are ready yet, for instance while the decoder is still reading headers; more data is
    // fed.
    if (!rgb) continue;
    // last_y counts the rows finished so far, so each round hands over only the new ones and no
    // row is reported twice.
    for (; handed < static_cast<uint32_t>(last_y) && handed < height; ++handed) {
      if (!whole) std::memcpy(sink.row(handed), rgb + size_t(stride) * handed, row_bytes);
      sink.row_done(handed);
    }
  }
  // Still waiting after the last byte means that the file is cut short.
  if (status == VP8_STATUS_SUSPENDED) status = VP8_STATUS_NOT_ENOUGH_DATA;
  if (status != VP8_STATUS_OK || handed != height) return fail("WebP decoding failed: {}", webp_status_text(status));
  return ImageSize{width, height};
}

// ---- BMP and GIF ----------------------------------------------------------

// stb_image reads missing bytes as zeros, so a cut-off BMP or GIF would come
// out as a partly black picture. These checks make sure the pixel data of the
// first picture is all there before stb decodes it.

uint32_t le16(std::span<const uint8_t> b, size_t at) { return b[at] | (uint32_t{b[at + 1]} << 8); }
// Low half first: the bytes 36 04 00 00 (hex) give 0x0436, which is 1078. Neither reader checks
// the length, so callers must do so before.
uint32_t le32(std::span<const uint8_t> b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

Status check_bmp_complete(std::span<const uint8_t> b) {
  // The short header's last field, read below, ends at byte 26. The longer header needs 34, which
  // is checked in its own branch.
  if (b.size() < 26) return fail("BMP decoding failed: data ends inside the header");
  uint64_t offset = le32(b, 10);
  uint32_t header = le32(b, 14);
  uint64_t width = 0, height = 0, bpp = 0, compression = 0;
  if (header == 12) {
    width = le16(b, 18), height = le16(b, 20), bpp = le16(b, 24);
  } else {
    if (b.size() < 34) return fail("BMP decoding failed: data ends inside the header");
    // The longer header stores signed sizes, and a negative height marks rows stored top to
    // bottom. Widening to 64 bits before negating keeps the smallest 32-bit value from
    // overflowing.
    int32_t w = static_cast<int32_t>(le32(b, 18)), h = static_cast<int32_t>(le32(b, 22));
    width = static_cast<uint64_t>(w < 0 ? -int64_t{w} : w);
    height = static_cast<uint64_t>(h < 0 ? -int64_t{h} : h);
    bpp = le16(b, 28), compression = le32(b, 30);
  }
  // Run-length and embedded formats have no fixed size; stb refuses those it cannot read.
  bool fixed_layout = compression == 0 || compression == 3 || compression == 6;
  if (!fixed_layout || width * height > kMaxDecodedPixels) return ok();
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
  // is 4, and 4 words are 16 bytes for 15 bytes of pixels.
  uint64_t row = (width * bpp + 31) / 32 * 4;
  if (b.size() < offset + row * height) return fail("BMP decoding failed: data ends before the image is complete");
  return ok();
}

// Walks the blocks up to the end of the first image's compressed data.
Status check_gif_complete(std::span<const uint8_t> b) {
  auto truncated = [] { return fail("GIF decoding failed: data ends before the image is complete"); };
  // The signature takes 6 bytes and the screen descriptor 7.
  size_t at = 13;
  if (b.size() < at) return truncated();
  // The top bit announces a global colour table and the low three bits its size: a value of 7
  // means 256 entries of 3 bytes, so 768 bytes are skipped.
  if (b[10] & 0x80) at += 3 * (size_t{1} << ((b[10] & 7) + 1));
  // Each sub-block starts with its length, and a length of zero ends the chain. A length that
  // leads past the end stops the loop and gives false, as does a missing terminator.
  auto skip_sub_blocks = [&]() -> bool {
    while (at < b.size()) {
      uint8_t len = b[at++];
      if (len == 0) return true;
      at += len;
    }
    return false;
  };
  while (at < b.size()) {
    uint8_t kind = b[at++];
    if (kind == 0x21) {
      // An extension: the increment passes its label byte, and its content is a chain of
      // sub-blocks like any other.
      if (++at > b.size() || !skip_sub_blocks()) return truncated();
    } else if (kind == 0x2C) {
      if (at + 9 > b.size()) return truncated();
      // The flags are the last of the descriptor's nine bytes; they announce a local colour table
      // in the same way as the global one.
      uint8_t packed = b[at + 8];
      at += 9;
      if (packed & 0x80) at += 3 * (size_t{1} << ((packed & 7) + 1));
      if (++at > b.size() || !skip_sub_blocks()) return truncated();  // LZW code size, then the data
      return ok();
    } else {
      return ok();  // not a frame: stb gives its own error
    }
  }
  return truncated();
}

Result<ImageSize> decode_stb(std::span<const uint8_t> bytes, std::string_view format, RowSink& sink) {
  // stb takes the length as an int, so a larger size could not be passed on correctly.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail("{} file too large", format);
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, n = 0;
  // Reads the header only, which lets the size limit and the completeness checks run before stb
  // allocates and decodes the picture.
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &n))
    return fail("{} decoding failed: {}", format, stbi_failure_reason());
  // stb's header read gives a top-down BMP's height as stored, negative.
  if (format == "BMP" && h < 0 && h != INT32_MIN) h = -h;
  if (w <= 0 || h <= 0) return fail("{} image has no pixels ({}x{})", format, w, h);
  if (auto s = check_size(format, static_cast<uint32_t>(w), static_cast<uint32_t>(h)); !s) return fail(s.error());
  if (auto s = format == "GIF" ? check_gif_complete(bytes) : check_bmp_complete(bytes); !s) return fail(s.error());
  // The final 0 asks for the file's own channel count, which is stored in n. stbi_image_free
  // releases the pixels on every return.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), len, &w, &h, &n, 0),
                                                   stbi_image_free);
  if (!pixels) return fail("{} decoding failed: {}", format, stbi_failure_reason());
  // The load writes w, h and n again, so they are checked again before they become unsigned sizes.
  if (n < 1 || n > 4 || w <= 0 || h <= 0) return fail("{} decoding failed: unsupported pixel layout", format);
  const auto width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h);
  sink.at_least(PictureHeader{{width, height}});
  if (auto s = sink.begin(width, height, static_cast<uint8_t>(n)); !s) return fail(s.error());
  const size_t row_bytes = size_t{width} * static_cast<size_t>(n);
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(sink.row(y), pixels.get() + row_bytes * y, row_bytes);
    sink.row_done(y);
  }
  return ImageSize{width, height};
}

// Keeps the whole picture: what `decode` gives.
class ImageSink : public RowSink {
 public:
  Status begin(uint32_t width, uint32_t height, uint8_t channels) override {
    // Allocates the whole picture at once, so whole and row point into real storage only after
    // begin has run.
    img = Image::filled(width, height, channels);
    return ok();
  }
  uint8_t* whole() override { return img.data.data(); }
  uint8_t* row(uint32_t y) override { return img.at(0, y); }
  void row_done(uint32_t) override {}

  Image img;
};

Status check_encodable(const Image& img) {
  // Comes first because the encoders index a table by the channel count and read rows straight
  // from the buffer.
  if (!img.well_formed()) return fail("image buffer does not match {}x{} with {} channels", img.width, img.height, img.channels);
  // An image of 0x0 with no data can be well formed, so it needs a test of its own.
  if (img.empty()) return fail("image has no pixels ({}x{})", img.width, img.height);
  return ok();
}

}  // namespace

Result<ImageSize> decode_rows(std::span<const uint8_t> bytes, RowSink& sink) {
  switch (sniff(bytes)) {
    case Format::Png: return decode_png(bytes, sink);
    case Format::Jpeg: return decode_jpeg(bytes, sink);
    case Format::Webp: return decode_webp(bytes, sink);
    case Format::Bmp: return decode_stb(bytes, "BMP", sink);
    case Format::Gif: return decode_stb(bytes, "GIF", sink);
    case Format::Unknown: break;
  }
  // Empty input matches no signature either, and gets a clearer message here.
  if (bytes.empty()) return fail("image data is empty");
  return fail("unrecognised image format");
}

Result<Image> decode(std::span<const uint8_t> bytes) {
  ImageSink sink;
  if (auto size = decode_rows(bytes, sink); !size) return fail(size.error());
  // The image is a member of a local, which a plain return would copy; the move passes its buffer
  // on instead.
  return std::move(sink.img);
}

Result<Image> decode_as(FileFormat format, std::span<const uint8_t> bytes) {
  ImageSink sink;
  // Stays in force if the value is none of the listed formats. The content is not sniffed here:
  // the chosen decoder itself rejects bytes of another format.
  Result<ImageSize> size = fail("unrecognised image format");
  switch (format) {
    case FileFormat::Png: size = decode_png(bytes, sink); break;
    case FileFormat::Jpeg: size = decode_jpeg(bytes, sink); break;
    case FileFormat::Webp: size = decode_webp(bytes, sink); break;
  }
  if (!size) return fail(size.error());
  return std::move(sink.img);
}

Result<std::string> encode_png(const Image& img) {
  if (auto s = check_encodable(img); !s) return fail(s.error());
  auto st = std::make_unique<PngState>();
  st->source = &img;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st.get(), png_on_error, png_on_warning);
  if (!png) return fail("PNG encoder could not be created");
  png_infop info = png_create_info_struct(png);
  bool done = info && png_encode_from(png, info, st.get());
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!done) return fail("PNG encoding failed: {}", st->error.empty() ? "out of memory" : st->error);
  return std::move(st->encoded);
}

Result<std::string> encode_jpeg(const Image& img, int quality) {
  if (auto s = check_encodable(img); !s) return fail(s.error());
  // JPEG has no alpha channel.
  Image without_alpha;
  const Image* source = &img;
  // Two channels lose their alpha by becoming grey, four by becoming RGB. The converted copy is
  // declared outside this block so that it lives until the encoding is done.
  if (img.channels == 2 || img.channels == 4) {
    without_alpha = img.channels == 2 ? to_grey(img) : to_rgb(img);
    source = &without_alpha;
  }
  auto st = std::make_unique<JpegState>();
  st->source = source;
  // Values outside the range are moved to the nearest end: 0 becomes 1 and 150 becomes 100.
  st->quality = std::clamp(quality, 1, 100);
  auto cinfo = std::make_unique<jpeg_compress_struct>();
  auto err = std::make_unique<JpegError>();
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_on_error;
  err->mgr.emit_message = jpeg_on_message;
  bool done = jpeg_encode_from(cinfo.get(), err.get(), st.get());
  jpeg_destroy_compress(cinfo.get());
  std::string out;
  // Copied only after success, since the buffer address and size are final only once the
  // compressor has finished.
  if (done) out.assign(reinterpret_cast<const char*>(st->encoded), st->encoded_size);
  std::free(st->encoded);
  if (!done) return fail("JPEG encoding failed: {}", st->error);
  return out;
}

}  // namespace lumivista::image
