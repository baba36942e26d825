#include "captcha/encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

// The libpng and libjpeg error paths longjmp out of library code. The
// functions that call setjmp below therefore keep only trivially destructible
// locals, and the callbacks finish every C++ object before they jump, so no
// destructor is ever skipped.

namespace glyphgate::captcha {
namespace {

// Appends to `out` without letting an exception cross C library frames.
bool AppendNoThrow(std::string* out, const void* data, size_t n) noexcept {
  try {
    out->append(static_cast<const char*>(data), n);
    return true;
  } catch (...) {
    return false;
  }
}

bool ResizeNoThrow(std::string* out, size_t n) noexcept {
  try {
    out->resize(n);
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- PNG

struct PngContext {
  std::string* out;
  char message[256];
};

void PngError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, size_t n) {
  auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
  if (!AppendNoThrow(ctx->out, data, n)) png_error(png, "out of memory");
}

void PngFlush(png_structp) {}

// Encodes into ctx->out; on failure returns false with ctx->message set.
bool CompressPng(PngContext* ctx, const uint8_t* rgba, uint32_t width, uint32_t height,
                 bool opaque) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, PngError, PngWarning);
  if (png == nullptr) {
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(ctx->message, sizeof ctx->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, ctx, PngWrite, PngFlush);
  // libpng's default limit (a million pixels a side) guards readers; any
  // size the format holds may be written.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Opaque rows are still handed over as RGBA; libpng drops the fourth byte.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgba + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are not printed: the library must never write to the console.
void JpegOutputMessage(j_common_ptr) {}

// Destination manager that grows a std::string.
struct JpegDest {
  jpeg_destination_mgr pub;
  std::string* out;
  size_t initial;
};

void JpegInitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  if (!ResizeNoThrow(dest->out, dest->initial)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
  dest->pub.free_in_buffer = dest->out->size();
}

boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  // Called when the buffer is full, whatever free_in_buffer says.
  const size_t used = dest->out->size();
  if (!ResizeNoThrow(dest->out, used * 2)) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data()) + used;
  dest->pub.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->out->resize(dest->out->size() - dest->pub.free_in_buffer);  // shrinks: never throws
}

// Encodes into *out; on failure returns false with `message` set.
bool CompressJpeg(std::string* out, const uint8_t* rgba, JDIMENSION width, JDIMENSION height,
                  int quality, char (&message)[JMSG_LENGTH_MAX]) {
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.output_message = JpegOutputMessage;
  err.message[0] = '\0';
  JpegDest dest;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, sizeof message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);

  dest.pub.init_destination = JpegInitDestination;
  dest.pub.empty_output_buffer = JpegEmptyOutputBuffer;
  dest.pub.term_destination = JpegTermDestination;
  dest.out = out;
  // Enough for a typical captcha at quality 100 in one go (about 1.6 bytes a
  // pixel); larger images grow the buffer as they go.
  dest.initial = std::min<size_t>(static_cast<size_t>(width) * height * 2 + 1024, 1 << 20);
  cinfo.dest = &dest.pub;

  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = FALSE;
  // 4:2:0: luma sampled 2x2 against one chroma sample.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);

  const size_t stride = static_cast<size_t>(width) * 4;
  constexpr JDIMENSION kBatch = 16;
  JSAMPROW rows[kBatch];
  while (cinfo.next_scanline < height) {
    JDIMENSION n = 0;
    for (; n < kBatch && cinfo.next_scanline + n < height; ++n) {
      rows[n] = const_cast<JSAMPROW>(rgba + (cinfo.next_scanline + n) * stride);
    }
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---------------------------------------------------------------- GIF

// The Plan 9 colour map in its own index order: index r<<6 | v<<4 | j with
// j = (4g + b + v - r) mod 16, so each run of 16 is rotated by v - r (entry
// 17 is grey 0x11, entry 16 is 0x00dddd).
std::array<std::array<uint8_t, 3>, 256> MakePlan9Palette() {
  std::array<std::array<uint8_t, 3>, 256> pal{};
  for (int r = 0; r < 4; ++r) {
    for (int v = 0; v < 4; ++v) {
      for (int g = 0; g < 4; ++g) {
        for (int b = 0; b < 4; ++b) {
          auto& entry = pal[r * 64 + v * 16 + ((4 * g + b + v - r) & 15)];
          int den = r;
          if (g > den) den = g;
          if (b > den) den = b;
          if (den == 0) {
            const auto grey = static_cast<uint8_t>(17 * v);
            entry = {grey, grey, grey};
          } else {
            const int num = 17 * (4 * den + v);
            entry = {static_cast<uint8_t>(r * num / den), static_cast<uint8_t>(g * num / den),
                     static_cast<uint8_t>(b * num / den)};
          }
        }
      }
    }
  }
  return pal;
}

// Nearest-colour search on the Plan 9 palette. The RGB cube is cut into
// 16x16x16 cells of 16 levels a side; each cell lists, in index order, the
// entries that can be nearest to some point inside it: those whose smallest
// distance to the cell is no more than the smallest, over all entries, of the
// largest distance to the cell. The search over a cell's list is therefore
// exact, ties included.
class NearestPlan9 {
 public:
  NearestPlan9() : pal_(Plan9Palette()) {
    std::vector<uint8_t> list;
    for (int cell = 0; cell < kCells * kCells * kCells; ++cell) {
      const int lo[3] = {(cell / (kCells * kCells)) * kSide, (cell / kCells % kCells) * kSide,
                         (cell % kCells) * kSide};
      int bound = std::numeric_limits<int>::max();
      for (const auto& e : pal_) {
        int far = 0;
        for (int c = 0; c < 3; ++c) {
          const int d = std::max(std::abs(e[c] - lo[c]), std::abs(e[c] - (lo[c] + kSide - 1)));
          far += d * d;
        }
        bound = std::min(bound, far);
      }
      start_[cell] = static_cast<uint32_t>(candidates_.size());
      for (int i = 0; i < 256; ++i) {
        int near = 0;
        for (int c = 0; c < 3; ++c) {
          const int v = pal_[i][c];
          const int d = v < lo[c] ? lo[c] - v : (v > lo[c] + kSide - 1 ? v - (lo[c] + kSide - 1) : 0);
          near += d * d;
        }
        if (near <= bound) candidates_.push_back(static_cast<uint8_t>(i));
      }
    }
    start_[kCells * kCells * kCells] = static_cast<uint32_t>(candidates_.size());
  }

  // Index of the entry nearest to (r, g, b), each 0..255, by squared
  // distance; the lowest index wins a tie.
  int operator()(int r, int g, int b) const {
    const int cell = ((r / kSide) * kCells + g / kSide) * kCells + b / kSide;
    int best = 0;
    int best_dist = std::numeric_limits<int>::max();
    for (uint32_t k = start_[cell]; k < start_[cell + 1]; ++k) {
      const auto& e = pal_[candidates_[k]];
      const int dr = r - e[0];
      const int dg = g - e[1];
      const int db = b - e[2];
      const int dist = dr * dr + dg * dg + db * db;
      if (dist < best_dist) {
        best_dist = dist;
        best = candidates_[k];
      }
    }
    return best;
  }

 private:
  static constexpr int kSide = 16;
  static constexpr int kCells = 256 / kSide;
  const std::array<std::array<uint8_t, 3>, 256>& pal_;
  std::array<uint32_t, kCells * kCells * kCells + 1> start_{};
  std::vector<uint8_t> candidates_;
};

const NearestPlan9& Nearest() {
  static const NearestPlan9 nearest;
  return nearest;
}

// Floyd-Steinberg error diffusion onto the Plan 9 palette, left to right on
// every row. Errors are carried in sixteenths of a channel step.
std::vector<GifPixelType> Dither(const uint8_t* rgba, size_t width, size_t height) {
  const auto& pal = Plan9Palette();
  const NearestPlan9& nearest = Nearest();
  std::vector<GifPixelType> out(width * height);
  // Error rows with one spare pixel on each side: index (x + 1) * 3 + c.
  std::vector<int32_t> cur((width + 2) * 3, 0);
  std::vector<int32_t> next((width + 2) * 3, 0);
  for (size_t y = 0; y < height; ++y) {
    cur.swap(next);
    std::fill(next.begin(), next.end(), 0);
    const uint8_t* row = rgba + y * width * 4;
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* p = row + x * 4;
      int target[3];
      for (int c = 0; c < 3; ++c) {
        int value = p[c];
        if (p[3] != 255) value = value * p[3] / 255;  // over black
        value += (cur[(x + 1) * 3 + c] + 8) >> 4;
        target[c] = value < 0 ? 0 : (value > 255 ? 255 : value);
      }
      const int idx = nearest(target[0], target[1], target[2]);
      out[y * width + x] = static_cast<GifPixelType>(idx);
      for (int c = 0; c < 3; ++c) {
        const int32_t e = target[c] - pal[idx][c];
        cur[(x + 2) * 3 + c] += 7 * e;
        next[x * 3 + c] += 3 * e;
        next[(x + 1) * 3 + c] += 5 * e;
        next[(x + 2) * 3 + c] += e;
      }
    }
  }
  return out;
}

int GifOutput(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::string*>(gif->UserData);
  return AppendNoThrow(out, data, static_cast<size_t>(n)) ? n : 0;
}

base::Status GifFailure(int code) {
  const char* text = GifErrorString(code);
  return base::Status::Internal(std::string("gif: ") + (text != nullptr ? text : "error"));
}

}  // namespace

const std::array<std::array<uint8_t, 3>, 256>& Plan9Palette() {
  static const std::array<std::array<uint8_t, 3>, 256> palette = MakePlan9Palette();
  return palette;
}

base::Status EncodePNG(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height) {
  constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
  if (width <= 0 || height <= 0) return base::Status::InvalidArgument("png: invalid image size: empty image");
  if (width > kMaxSide || height > kMaxSide) {
    return base::Status::InvalidArgument("png: invalid image size: image is too large to encode");
  }
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  bool opaque = true;
  for (size_t i = 0; i < n; ++i) {
    if (rgba[i * 4 + 3] != 255) {
      opaque = false;
      break;
    }
  }
  std::string out;
  PngContext ctx{&out, {}};
  if (!CompressPng(&ctx, rgba, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                   opaque)) {
    return base::Status::Internal(std::string("png: ") + ctx.message);
  }
  return w.Write(out.data(), out.size());
}

base::Status EncodeJPEG(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height,
                        int quality) {
  if (width >= 65536 || height >= 65536) {
    return base::Status::InvalidArgument("jpeg: image is too large to encode");
  }
  if (width <= 0 || height <= 0) return base::Status::InvalidArgument("jpeg: empty image");
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  std::string out;
  char message[JMSG_LENGTH_MAX];
  if (!CompressJpeg(&out, rgba, static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height),
                    quality, message)) {
    return base::Status::Internal(std::string("jpeg: ") + message);
  }
  return w.Write(out.data(), out.size());
}

base::Status EncodeGIF(base::Sink& w, const uint8_t* rgba, int64_t width, int64_t height) {
  if (width >= 65536 || height >= 65536) {
    return base::Status::InvalidArgument("gif: image is too large to encode");
  }
  if (width <= 0 || height <= 0) return base::Status::InvalidArgument("gif: empty image");
  std::vector<GifPixelType> pixels =
      Dither(rgba, static_cast<size_t>(width), static_cast<size_t>(height));

  std::string out;
  int code = 0;
  GifFileType* gif = EGifOpen(&out, GifOutput, &code);
  if (gif == nullptr) return GifFailure(code);
  const auto& pal = Plan9Palette();
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i) colors[i] = {pal[i][0], pal[i][1], pal[i][2]};
  ColorMapObject* cmap = GifMakeMapObject(256, colors);
  if (cmap == nullptr) {
    EGifCloseFile(gif, nullptr);
    return GifFailure(E_GIF_ERR_NOT_ENOUGH_MEM);
  }
  const int gw = static_cast<int>(width);
  const int gh = static_cast<int>(height);
  bool ok = EGifPutScreenDesc(gif, gw, gh, 8, 0, cmap) == GIF_OK;  // copies the map
  GifFreeMapObject(cmap);
  ok = ok && EGifPutImageDesc(gif, 0, 0, gw, gh, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < gh; ++y) {
    ok = EGifPutLine(gif, pixels.data() + static_cast<size_t>(y) * gw, gw) == GIF_OK;
  }
  if (!ok) code = gif->Error;
  int close_code = 0;
  if (EGifCloseFile(gif, &close_code) != GIF_OK && ok) {
    ok = false;
    code = close_code;
  }
  if (!ok) return GifFailure(code);
  return w.Write(out.data(), out.size());
}

}  // namespace glyphgate::captcha
