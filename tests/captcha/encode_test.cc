// The encoders' files are read back with the real decoders (libpng, libjpeg,
// giflib) and compared with the canvas they came from.
#include "captcha/encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>

#include "tests/fixtures/jpeg.h"

namespace glyphgate::captcha {
namespace {

struct Canvas {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgba;

  Canvas(int64_t w, int64_t h) : width(w), height(h), rgba(static_cast<size_t>(w * h * 4), 255) {}
  uint8_t* At(int64_t x, int64_t y) { return &rgba[static_cast<size_t>((y * width + x) * 4)]; }
  void Set(int64_t x, int64_t y, std::array<uint8_t, 4> c) { std::memcpy(At(x, y), c.data(), 4); }
};

// Left half `a`, right half `b`.
Canvas TwoColour(int64_t w, int64_t h, std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
  // w / 2 is floor division, so for an odd width the right colour gets the extra column.
  Canvas c(w, h);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) c.Set(x, y, x < w / 2 ? a : b);
  return c;
}

// Decoded image: RGB (or RGBA for PNG with alpha) bytes, rows top to bottom.
struct Decoded {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
  // channels is 3 or 4, so At indexes both RGB and RGBA buffers.
  const uint8_t* At(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * channels]; }
};

// -- PNG --------------------------------------------------------------------

// Colour type byte of the IHDR chunk (signature 8, length 4, type 4, w 4,
// h 4, depth 1).
int PngColourType(const std::string& file) { return static_cast<uint8_t>(file.at(25)); }

// Uses libpng's simplified png_image API. begin_read fills in the size and the file's own format.
// The output format is then set to RGB or RGBA depending on whether the file has alpha, so
// channels tells whether the encoder kept an alpha channel.
Decoded DecodePng(const std::string& file) {
  png_image image;
  // libpng requires png_image to be zeroed with its version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  // On failure an empty Decoded comes back after ADD_FAILURE, so later size assertions fail
  // instead of reading pixels.
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << "png: " << image.message;
    return d;
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.channels = alpha ? 4 : 3;
  // PNG_IMAGE_SIZE depends on image.format, so it must come after the format is chosen.
  d.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows.
  if (!png_image_finish_read(&image, nullptr, d.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "png: " << image.message;
  }
  return d;
}

// -- JPEG -------------------------------------------------------------------

struct JpegInfo {
  Decoded image;
  int components = 0;
  int h_samp[3] = {};
  int v_samp[3] = {};
  // As used here, this is true at quality 100 and false at quality 50.
  bool all_quant_steps_one = false;
  bool progressive = true;
};

// The shared decoder's answer in this file's shape.
bool DecodeJpegInto(const std::string& file, JpegInfo* info) {
  // nullopt means the file could not be decoded. Only three components' sampling factors are
  // copied, which covers the YCbCr files tested.
  std::optional<testing::JpegImage> jpeg = testing::DecodeJpeg(file);
  if (!jpeg) return false;
  info->components = jpeg->components;
  for (int c = 0; c < 3; ++c) {
    info->h_samp[c] = jpeg->h_samp[c];
    info->v_samp[c] = jpeg->v_samp[c];
  }
  info->all_quant_steps_one = jpeg->all_quant_steps_one;
  info->progressive = jpeg->progressive;
  info->image.width = jpeg->width;
  info->image.height = jpeg->height;
  info->image.channels = 3;
  info->image.pixels = std::move(jpeg->rgb);
  return true;
}

// The frame markers (SOFn) in the header, up to the first scan.
std::vector<int> JpegFrameMarkers(const std::string& file) {
  std::vector<int> sof;
  // Offset 2 skips SOI. Each marker segment is FF, a code byte and a big-endian 16-bit length that
  // counts itself but not those two bytes, hence pos += 2 + len.
  size_t pos = 2;  // after SOI
  // Stops at SOS, at a byte that is not FF, or when fewer than four bytes remain, so entropy-coded
  // data is never walked.
  while (pos + 4 <= file.size() && static_cast<uint8_t>(file[pos]) == 0xFF) {
    const int marker = static_cast<uint8_t>(file[pos + 1]);
    if (marker == 0xDA) break;  // start of scan
    // C0 to CF are frame markers except C4 (DHT), C8 (reserved) and CC (DAC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      sof.push_back(marker);
    const size_t len = static_cast<uint8_t>(file[pos + 2]) * 256u + static_cast<uint8_t>(file[pos + 3]);
    pos += 2 + len;
  }
  return sof;
}

// -- GIF --------------------------------------------------------------------

struct GifInfo {
  int screen_width = 0;
  int screen_height = 0;
  int image_count = 0;
  std::vector<std::array<uint8_t, 3>> colour_map;
  Decoded image;  // RGB through the colour map
  std::vector<uint8_t> indexes;
};

// Read cursor over a file held in memory, handed to giflib as UserData.
struct MemoryReader {
  const std::string* data;
  size_t pos = 0;
};

// giflib input callback: copies up to n bytes from the cursor and returns how many were copied.
// The count is below n only at the end of the data.
int ReadFromMemory(GifFileType* gif, GifByteType* buf, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const size_t left = r->data->size() - r->pos;
  const size_t take = std::min(left, static_cast<size_t>(n));
  std::memcpy(buf, r->data->data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

// Reads the whole file with DGifSlurp and describes its first image: the screen size, the image
// count, the colour map that applies, the raw palette indexes and the RGB pixels they map to.
GifInfo DecodeGif(const std::string& file) {
  GifInfo info;
  MemoryReader reader{&file};
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &err);
  if (gif == nullptr) {
    ADD_FAILURE() << "gif open: " << GifErrorString(err);
    return info;
  }
  if (DGifSlurp(gif) != GIF_OK) {
    ADD_FAILURE() << "gif slurp: " << GifErrorString(gif->Error);
    // Once DGifOpen has succeeded, the handle is closed on both the failure path and the normal
    // path.
    DGifCloseFile(gif, &err);
    return info;
  }
  info.screen_width = gif->SWidth;
  info.screen_height = gif->SHeight;
  info.image_count = gif->ImageCount;
  const ColorMapObject* map = gif->SColorMap;
  // A local colour map on the first image takes the place of the global one.
  if (info.image_count > 0 && gif->SavedImages[0].ImageDesc.ColorMap != nullptr)
    map = gif->SavedImages[0].ImageDesc.ColorMap;
  if (map != nullptr) {
    for (int i = 0; i < map->ColorCount; ++i)
      info.colour_map.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  }
  if (info.image_count > 0) {
    const SavedImage& img = gif->SavedImages[0];
    Decoded& d = info.image;
    d.width = img.ImageDesc.Width;
    d.height = img.ImageDesc.Height;
    d.channels = 3;
    const size_t n = static_cast<size_t>(d.width) * d.height;
    // Raw indexes are kept so tests can compare exact palette positions, not only colours.
    info.indexes.assign(img.RasterBits, img.RasterBits + n);
    for (size_t i = 0; i < n; ++i) {
      // at() throws on an index outside the colour map, so a bad index fails the test instead of
      // reading past the map.
      const auto& c = info.colour_map.at(info.indexes[i]);
      d.pixels.insert(d.pixels.end(), c.begin(), c.end());
    }
  }
  DGifCloseFile(gif, &err);
  return info;
}

// -- Sinks ------------------------------------------------------------------

class CountingSink : public base::Sink {
 public:
  // Counts calls as well as bytes, so tests can tell that an encoder wrote nothing or wrote its
  // file in one call.
  base::Status Write(const void* data, size_t n) override {
    ++writes;
    bytes.append(static_cast<const char*>(data), n);
    return base::Status::OK();
  }
  int writes = 0;
  std::string bytes;
};

class FailingSink : public base::Sink {
 public:
  // Every write fails with the same status, which the tests expect the encoders to return
  // unchanged.
  base::Status Write(const void*, size_t) override { return base::Status::ResourceExhausted("disk full"); }
};

// Largest per-channel difference between two pixels.
int MaxDiff(const uint8_t* a, const uint8_t* b) {
  int m = 0;
  // Only the first three channels are compared; any alpha is ignored.
  for (int c = 0; c < 3; ++c) m = std::max(m, std::abs(a[c] - b[c]));
  return m;
}

// ===========================================================================

TEST(EncodePNG, OpaqueCanvasIsTruecolourWithoutAlphaAndLossless) {
  // Every pixel is opaque; one stray pixel checks that an exact colour survives among the two
  // halves.
  Canvas c = TwoColour(150, 50, {200, 220, 240, 255}, {10, 120, 30, 255});
  c.Set(3, 7, {1, 2, 3, 255});
  CountingSink sink;
  ASSERT_TRUE(EncodePNG(sink, c.rgba.data(), c.width, c.height).ok());
  // With every alpha at 255 the encoder writes truecolour without an alpha channel.
  EXPECT_EQ(PngColourType(sink.bytes), PNG_COLOR_TYPE_RGB);
  const Decoded d = DecodePng(sink.bytes);
  ASSERT_EQ(d.width, 150);
  ASSERT_EQ(d.height, 50);
  ASSERT_EQ(d.channels, 3);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 150; ++x)
      ASSERT_EQ(MaxDiff(d.At(x, y), c.At(x, y)), 0) << x << "," << y;
}

TEST(EncodePNG, AnyTranslucentPixelKeepsAlpha) {
  Canvas c = TwoColour(31, 9, {200, 220, 240, 255}, {10, 120, 30, 255});
  // A single pixel at alpha 128 in the last corner is enough to make the whole image RGBA.
  c.Set(30, 8, {90, 80, 70, 128});
  CountingSink sink;
  ASSERT_TRUE(EncodePNG(sink, c.rgba.data(), c.width, c.height).ok());
  EXPECT_EQ(PngColourType(sink.bytes), PNG_COLOR_TYPE_RGBA);
  const Decoded d = DecodePng(sink.bytes);
  ASSERT_EQ(d.channels, 4);
  ASSERT_EQ(d.pixels.size(), c.rgba.size());
  // The decoded RGBA bytes, alpha included, equal the canvas exactly.
  EXPECT_EQ(d.pixels, c.rgba);
}

TEST(EncodePNG, WritesSidesBeyondLibpngsReadingLimit) {
  // One row wider than libpng's default reading limit of a million pixels. Only the header is
  // checked, since reading the file back would be refused.
  Canvas c(1000001, 1);
  c.Set(1000000, 0, {7, 8, 9, 255});
  CountingSink sink;
  ASSERT_TRUE(EncodePNG(sink, c.rgba.data(), c.width, c.height).ok());
  // The IHDR width field sits at offset 16 (signature 8, length 4, type 4) and must hold the full
  // canvas width.
  EXPECT_EQ(sink.bytes.substr(16, 4), std::string("\x00\x0f\x42\x41", 4));  // IHDR width
}

TEST(EncodeJPEG, BaselineQuality100With420SubsamplingDecodesBack) {
  const std::array<uint8_t, 4> left{230, 210, 200, 255};
  const std::array<uint8_t, 4> right{20, 60, 160, 255};
  Canvas c = TwoColour(150, 50, left, right);
  CountingSink sink;
  ASSERT_TRUE(EncodeJPEG(sink, c.rgba.data(), c.width, c.height, 100).ok());
  // The whole file reaches the sink in a single Write call.
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(JpegFrameMarkers(sink.bytes), std::vector<int>{0xC0});  // SOF0: baseline

  JpegInfo info;
  ASSERT_TRUE(DecodeJpegInto(sink.bytes, &info));
  EXPECT_FALSE(info.progressive);
  EXPECT_TRUE(info.all_quant_steps_one);
  ASSERT_EQ(info.components, 3);
  EXPECT_EQ(info.h_samp[0], 2);
  EXPECT_EQ(info.v_samp[0], 2);
  // 4:2:0 subsampling: luma is sampled 2×2 and both chroma components 1×1, so each chroma sample
  // covers a 2×2 block of pixels.
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(info.h_samp[k], 1);
    EXPECT_EQ(info.v_samp[k], 1);
  }
  const Decoded& d = info.image;
  ASSERT_EQ(d.width, 150);
  ASSERT_EQ(d.height, 50);
  // Away from the edge between the halves (chroma is shared by 2x2 blocks and
  // upsampled smoothly) the colours come back within rounding.
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 150; ++x) {
      // Columns 71 to 78 straddle the split at x = 75 and are skipped.
      if (x >= 71 && x <= 78) continue;
      ASSERT_LE(MaxDiff(d.At(x, y), x < 75 ? left.data() : right.data()), 3) << x << "," << y;
    }
  }
}

TEST(EncodeJPEG, LowerQualityGivesCoarserSmallerFile) {
  Canvas c(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) c.Set(x, y, {uint8_t(x * 4), uint8_t(y * 4), uint8_t((x * y) & 255), 255});
  CountingSink q100, q50;
  ASSERT_TRUE(EncodeJPEG(q100, c.rgba.data(), 64, 64, 100).ok());
  ASSERT_TRUE(EncodeJPEG(q50, c.rgba.data(), 64, 64, 50).ok());
  EXPECT_LT(q50.bytes.size(), q100.bytes.size());
  JpegInfo info;
  ASSERT_TRUE(DecodeJpegInto(q50.bytes, &info));
  // At quality 50 some quantisation step is above 1.
  EXPECT_FALSE(info.all_quant_steps_one);
  EXPECT_EQ(info.image.width, 64);
}

TEST(Plan9Palette, KnownProperties) {
  const auto& pal = Plan9Palette();
  EXPECT_EQ(pal[0], (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(pal[255], (std::array<uint8_t, 3>{255, 255, 255}));
  // 256 distinct entries means no slot of the colour map is repeated.
  std::set<std::array<uint8_t, 3>> distinct(pal.begin(), pal.end());
  EXPECT_EQ(distinct.size(), 256u);
  for (int v = 0; v <= 15; ++v) {
    // The sixteen greys 0, 17, …, 255 are all present.
    const auto g = static_cast<uint8_t>(17 * v);
    EXPECT_TRUE(distinct.count({g, g, g})) << "grey " << int(g);
  }
  // Entries in the colour map's own order (each run of 16 is rotated).
  const std::pair<int, std::array<uint8_t, 3>> known[] = {
      {1, {0x00, 0x00, 0x44}}, {16, {0x00, 0xdd, 0xdd}}, {17, {0x11, 0x11, 0x11}},
      {34, {0x22, 0x22, 0x22}}, {64, {0x44, 0x00, 0x44}}, {192, {0xcc, 0x00, 0xcc}}};
  for (const auto& [index, rgb] : known) EXPECT_EQ(pal[index], rgb) << index;
  // Every entry against the map's inverse: index c gives r = c >> 6,
  // v = (c >> 4) & 3, j = (c - v + r) & 15, g = j >> 2, b = j & 3.
  for (int c = 0; c < 256; ++c) {
    // den is the largest of r, g and b. With all three 0 the entry is grey 17*v; otherwise each
    // component is r, g or b times 17*(4*den+v)/den. For c = 64: r=1, v=0, j=1, g=0, b=1, den=1,
    // num=68, giving (0x44, 0, 0x44) as in the table above.
    const int r = c >> 6, v = (c >> 4) & 3, j = (c - v + r) & 15, g = j >> 2, b = j & 3;
    const int den = std::max({r, g, b});
    std::array<uint8_t, 3> want;
    if (den == 0) {
      want = {uint8_t(17 * v), uint8_t(17 * v), uint8_t(17 * v)};
    } else {
      const int num = 17 * (4 * den + v);
      want = {uint8_t(r * num / den), uint8_t(g * num / den), uint8_t(b * num / den)};
    }
    ASSERT_EQ(pal[c], want) << c;
  }
}

// Colours taken straight from palette entries 37 and 250 must come back as exactly those indexes,
// with no dithering noise.
TEST(EncodeGIF, PaletteColoursComeBackExactly) {
  const auto& pal = Plan9Palette();
  const std::array<uint8_t, 4> a{pal[37][0], pal[37][1], pal[37][2], 255};
  const std::array<uint8_t, 4> b{pal[250][0], pal[250][1], pal[250][2], 255};
  Canvas c = TwoColour(150, 50, a, b);
  CountingSink sink;
  ASSERT_TRUE(EncodeGIF(sink, c.rgba.data(), c.width, c.height).ok());
  EXPECT_EQ(sink.writes, 1);
  const GifInfo g = DecodeGif(sink.bytes);
  EXPECT_EQ(g.screen_width, 150);
  EXPECT_EQ(g.screen_height, 50);
  EXPECT_EQ(g.image_count, 1);
  ASSERT_EQ(g.colour_map.size(), 256u);
  // The written colour map is the palette in the same order.
  EXPECT_TRUE(std::equal(g.colour_map.begin(), g.colour_map.end(), pal.begin()));
  ASSERT_EQ(g.image.width, 150);
  ASSERT_EQ(g.image.height, 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 150; ++x) ASSERT_EQ(g.indexes[y * 150 + x], x < 75 ? 37 : 250) << x << "," << y;
}

TEST(EncodeGIF, SinglePixelTakesTheNearestPaletteEntry) {
  // With one pixel there is no error to diffuse: the index must be the
  // nearest entry by squared RGB distance, the lowest index on a tie.
  const auto& pal = Plan9Palette();
  std::mt19937 gen(7);
  std::vector<std::array<uint8_t, 4>> colours = {
      {0, 0, 0, 255}, {255, 255, 255, 255}, {8, 8, 8, 255}, {128, 128, 128, 255}, {15, 240, 16, 255}};
  // The fixed seed keeps the 1500 random colours the same on every run.
  for (int i = 0; i < 1500; ++i) colours.push_back({uint8_t(gen()), uint8_t(gen()), uint8_t(gen()), 255});
  for (const auto& colour : colours) {
    int want = 0, best = 1 << 30;
    for (int k = 0; k < 256; ++k) {
      int d = 0;
      for (int c = 0; c < 3; ++c) d += (colour[c] - pal[k][c]) * (colour[c] - pal[k][c]);
      // Strict < keeps the first, lowest index when distances tie.
      if (d < best) best = d, want = k;
    }
    CountingSink sink;
    ASSERT_TRUE(EncodeGIF(sink, colour.data(), 1, 1).ok());
    const GifInfo g = DecodeGif(sink.bytes);
    ASSERT_EQ(g.indexes.size(), 1u);
    ASSERT_EQ(g.indexes[0], want) << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
  }
}

TEST(EncodeGIF, DitheringKeepsTheMeanOfFlatAreas) {
  // Colours that are not in the palette (the captcha's light backgrounds
  // among them).
  const std::vector<std::array<uint8_t, 4>> colours = {
      {100, 150, 200, 255}, {230, 210, 200, 255}, {60, 90, 30, 255}, {180, 40, 120, 255}};
  for (const auto& colour : colours) {
    Canvas c(64, 64);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) c.Set(x, y, colour);
    CountingSink sink;
    ASSERT_TRUE(EncodeGIF(sink, c.rgba.data(), 64, 64).ok());
    const GifInfo g = DecodeGif(sink.bytes);
    ASSERT_EQ(g.image.width, 64);
    std::set<uint8_t> used(g.indexes.begin(), g.indexes.end());
    // Error diffusion must spread a flat colour that is not in the palette over several entries.
    EXPECT_GT(used.size(), 1u) << "a flat non-palette colour must be dithered";
    for (int ch = 0; ch < 3; ++ch) {
      double sum = 0;
      for (size_t i = 0; i < 64 * 64; ++i) sum += g.image.pixels[i * 3 + ch];
      // Each channel's mean over all 4096 pixels must lie within 1.5 of the source value.
      EXPECT_NEAR(sum / (64 * 64), colour[ch], 1.5) << "channel " << ch << " of " << int(colour[0]);
    }
  }
}

TEST(EncodeGIF, GradientStaysClose) {
  Canvas c(256, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 256; ++x) c.Set(x, y, {uint8_t(x), uint8_t(255 - x), 128, 255});
  CountingSink sink;
  ASSERT_TRUE(EncodeGIF(sink, c.rgba.data(), c.width, c.height).ok());
  const GifInfo g = DecodeGif(sink.bytes);
  ASSERT_EQ(g.image.width, 256);
  ASSERT_EQ(g.image.height, 8);
  // Means over 16-column blocks follow the gradient.
  for (int bx = 0; bx < 256; bx += 16) {
    double sum[3] = {};
    for (int y = 0; y < 8; ++y)
      for (int x = bx; x < bx + 16; ++x)
        for (int ch = 0; ch < 3; ++ch) sum[ch] += g.image.At(x, y)[ch];
    // Block bx covers x = bx to bx+15, so red averages bx+7.5 and green 255-bx-7.5, while blue
    // stays 128. The divisor 128 is 16 columns × 8 rows.
    const double want[3] = {bx + 7.5, 255 - bx - 7.5, 128};
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(sum[ch] / 128, want[ch], 8) << bx << " ch " << ch;
  }
}

// Encoder under test, by name.
struct Encoder {
  const char* name;
  // Common signature, so JPEG at a fixed quality can sit in one table with PNG and GIF.
  base::Status (*encode)(base::Sink&, const uint8_t*, int64_t, int64_t);
};

base::Status Jpeg100(base::Sink& w, const uint8_t* p, int64_t wd, int64_t h) {
  return EncodeJPEG(w, p, wd, h, 100);
}

const Encoder kEncoders[] = {{"png", EncodePNG}, {"jpeg", Jpeg100}, {"gif", EncodeGIF}};

TEST(Encoders, UnwritableSizesFailWithNothingWritten) {
  struct Case {
    const char* encoder;
    int64_t width, height;
  };
  // JPEG refuses 65535 as well as 65536, while GIF accepts 65535 (next test). Zero and negative
  // sides fail too.
  const Case cases[] = {
      {"jpeg", 65536, 1}, {"jpeg", 1, 65536}, {"jpeg", 65535, 1}, {"gif", 65536, 1}, {"gif", 1, 65536},
      {"png", 0, 5},      {"jpeg", 0, 5},     {"gif", 5, 0},      {"png", -1, 1},   {"jpeg", 1, -1},
  };
  // 65536 RGBA pixels is the most any case reads (65536×1 or 1×65536).
  std::vector<uint8_t> buffer(65536 * 4, 255);  // enough for every case
  for (const Case& tc : cases) {
    for (const Encoder& e : kEncoders) {
      // Each case names its encoder, and only that encoder runs.
      if (std::strcmp(e.name, tc.encoder) != 0) continue;
      CountingSink sink;
      const base::Status s = e.encode(sink, buffer.data(), tc.width, tc.height);
      EXPECT_FALSE(s.ok()) << tc.encoder << " " << tc.width << "x" << tc.height;
      EXPECT_FALSE(s.message().empty());
      // The size is refused before any byte reaches the sink.
      EXPECT_EQ(sink.writes, 0) << tc.encoder << " " << tc.width << "x" << tc.height;
    }
  }
}

TEST(Encoders, LargestWritableSizeForGifSucceeds) {
  std::vector<uint8_t> buffer(65535 * 4, 255);
  CountingSink sink;
  ASSERT_TRUE(EncodeGIF(sink, buffer.data(), 65535, 1).ok());
  EXPECT_EQ(DecodeGif(sink.bytes).screen_width, 65535);
}

TEST(Encoders, SinkErrorIsReturnedUnchanged) {
  Canvas c = TwoColour(20, 10, {1, 2, 3, 255}, {200, 100, 50, 255});
  for (const Encoder& e : kEncoders) {
    FailingSink sink;
    // The status is compared whole, code and message.
    EXPECT_EQ(e.encode(sink, c.rgba.data(), c.width, c.height), base::Status::ResourceExhausted("disk full")) << e.name;
  }
}

TEST(Encoders, OddSizesRoundTrip) {
  // Sizes that are not multiples of the JPEG block or subsampling grid.
  const std::array<uint8_t, 4> colour{180, 40, 90, 255};
  // 1×1, 17×3 and 3×17 leave partial JPEG blocks and an odd chroma pair in each direction.
  for (auto [w, h] : {std::pair<int, int>{1, 1}, {17, 3}, {3, 17}}) {
    Canvas c(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) c.Set(x, y, colour);
    CountingSink png, jpeg, gif;
    ASSERT_TRUE(EncodePNG(png, c.rgba.data(), w, h).ok());
    ASSERT_TRUE(EncodeJPEG(jpeg, c.rgba.data(), w, h, 100).ok());
    ASSERT_TRUE(EncodeGIF(gif, c.rgba.data(), w, h).ok());
    const Decoded p = DecodePng(png.bytes);
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    // The bottom-right pixel lies in the partial block or pair.
    EXPECT_EQ(MaxDiff(p.At(w - 1, h - 1), colour.data()), 0);
    JpegInfo j;
    ASSERT_TRUE(DecodeJpegInto(jpeg.bytes, &j));
    EXPECT_EQ(j.image.width, w);
    EXPECT_EQ(j.image.height, h);
    // JPEG is lossy, so a difference of up to 3 per channel is allowed.
    EXPECT_LE(MaxDiff(j.image.At(w - 1, h - 1), colour.data()), 3);
    const GifInfo g = DecodeGif(gif.bytes);
    EXPECT_EQ(g.image.width, w);
    // For GIF only the size is checked; the colour is dithered.
    EXPECT_EQ(g.image.height, h);
  }
}

}  // namespace
}  // namespace glyphgate::captcha
