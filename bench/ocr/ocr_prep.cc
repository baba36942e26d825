// The OCR attack bench's preprocessing: what an attacker does to a captcha
// picture before handing it to an OCR engine.
//
//   ocr_prep OUTDIR < list of JPEG paths, one a line
//
// For each picture P.jpg it writes, into OUTDIR, black text on white, three
// times upscaled and padded (PGM):
//   P.lum.pgm    darkness: Otsu's threshold on the luminance
//   P.dist.pgm   colour distance from the background (the picture's most
//                common colour), Otsu's threshold on the distance
//   P.open.pgm   dist after a 3x3 opening, which removes lines and dots
//                thinner than glyph strokes
//   P.open5.pgm  dist after a 5x5 opening (thicker interference)
//   P.c1..c4.pgm open (dist when open is empty) cut into four equal slices
//                of the ink's extent, one character each
//   P.k1..k4.pgm one character each, found by colour: the pixels near each
//                of the most common ink colours, opened 3x3, kept when they
//                form a compact blob (a glyph drawn in one colour), ordered
//                left to right; only when four such blobs are found
// Every binary image loses its connected components under 10 pixels (noise
// dots) before it is written. Pictures that cannot be read are reported on
// standard error and skipped.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

bool ReadJpeg(const std::string& path, Picture* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->w = static_cast<int>(cinfo.output_width);
  out->h = static_cast<int>(cinfo.output_height);
  out->rgb.resize(static_cast<size_t>(out->w) * out->h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &out->rgb[static_cast<size_t>(cinfo.output_scanline) * out->w * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

// A binary image: 1 is ink.
struct Mask {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  uint8_t at(int x, int y) const {
    return x < 0 || y < 0 || x >= w || y >= h ? 0 : v[static_cast<size_t>(y) * w + x];
  }
};

// Otsu's threshold over values 0..255: ink is above it.
int Otsu(const std::vector<uint8_t>& values) {
  std::array<double, 256> hist{};
  for (uint8_t v : values) hist[v] += 1;
  const double total = static_cast<double>(values.size());
  double sum = 0;
  for (int i = 0; i < 256; ++i) sum += i * hist[i];
  double sum_b = 0, w_b = 0, best = -1;
  int threshold = 128;
  for (int t = 0; t < 256; ++t) {
    w_b += hist[t];
    if (w_b == 0) continue;
    const double w_f = total - w_b;
    if (w_f == 0) break;
    sum_b += t * hist[t];
    const double m_b = sum_b / w_b, m_f = (sum - sum_b) / w_f;
    const double between = w_b * w_f * (m_b - m_f) * (m_b - m_f);
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  return threshold;
}

Mask Threshold(int w, int h, const std::vector<uint8_t>& values) {
  const int t = Otsu(values);
  Mask m{w, h, std::vector<uint8_t>(values.size())};
  for (size_t i = 0; i < values.size(); ++i) m.v[i] = values[i] > t;
  return m;
}

Mask Morph(const Mask& in, int r, bool erode) {
  Mask out{in.w, in.h, std::vector<uint8_t>(in.v.size())};
  for (int y = 0; y < in.h; ++y) {
    for (int x = 0; x < in.w; ++x) {
      uint8_t v = erode ? 1 : 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          const uint8_t s = in.at(x + dx, y + dy);
          v = erode ? (v & s) : (v | s);
        }
      }
      out.v[static_cast<size_t>(y) * in.w + x] = v;
    }
  }
  return out;
}

Mask Open(const Mask& in, int r) { return Morph(Morph(in, r, true), r, false); }

// Drops 8-connected components smaller than `min_area` pixels.
void DropSpecks(Mask& m, int min_area) {
  std::vector<int> label(m.v.size(), -1);
  std::vector<int> stack, members;
  for (int start = 0; start < static_cast<int>(m.v.size()); ++start) {
    if (!m.v[start] || label[start] >= 0) continue;
    members.clear();
    stack.push_back(start);
    label[start] = start;
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      members.push_back(p);
      const int px = p % m.w, py = p / m.w;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int x = px + dx, y = py + dy;
          if (x < 0 || y < 0 || x >= m.w || y >= m.h) continue;
          const int q = y * m.w + x;
          if (m.v[q] && label[q] < 0) {
            label[q] = start;
            stack.push_back(q);
          }
        }
      }
    }
    if (static_cast<int>(members.size()) < min_area) {
      for (int p : members) m.v[p] = 0;
    }
  }
}

int InkCount(const Mask& m) {
  int n = 0;
  for (uint8_t v : m.v) n += v;
  return n;
}

// Writes columns [x0, x1) of `m`, scaled by 3 with the corners smoothed
// (a 3x3 majority over the scaled pixels), black ink on white, with a white
// border of 12 pixels: the size and margin tesseract reads best.
bool WritePgm(const std::string& path, const Mask& m, int x0, int x1) {
  constexpr int kScale = 3, kPad = 12;
  const int sw = (x1 - x0) * kScale, sh = m.h * kScale;
  Mask big{sw, sh, std::vector<uint8_t>(static_cast<size_t>(sw) * sh)};
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) big.v[static_cast<size_t>(y) * sw + x] = m.at(x0 + x / kScale, y / kScale);
  }
  const int ow = sw + 2 * kPad, oh = sh + 2 * kPad;
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh, 255);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) n += big.at(x + dx, y + dy);
      }
      if (n >= 5) out[static_cast<size_t>(y + kPad) * ow + x + kPad] = 0;
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P5\n%d %d\n255\n", ow, oh);
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

bool Prepare(const std::string& path, const std::string& outdir) {
  Picture pic;
  if (!ReadJpeg(path, &pic)) return false;
  const int w = pic.w, h = pic.h;
  const size_t n = static_cast<size_t>(w) * h;

  // The background: the most common colour, in buckets of 5 bits a channel.
  std::vector<int> buckets(32768);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &pic.rgb[i * 3];
    ++buckets[((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3)];
  }
  const int mode = static_cast<int>(std::max_element(buckets.begin(), buckets.end()) - buckets.begin());
  double bg[3] = {0, 0, 0};
  int count = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &pic.rgb[i * 3];
    if ((((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3)) != mode) continue;
    for (int c = 0; c < 3; ++c) bg[c] += p[c];
    ++count;
  }
  for (double& c : bg) c /= std::max(1, count);

  std::vector<uint8_t> dark(n), dist(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &pic.rgb[i * 3];
    dark[i] = static_cast<uint8_t>(255 - (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000);
    const double d = std::sqrt((p[0] - bg[0]) * (p[0] - bg[0]) + (p[1] - bg[1]) * (p[1] - bg[1]) +
                               (p[2] - bg[2]) * (p[2] - bg[2]));
    dist[i] = static_cast<uint8_t>(std::min(255.0, d / 1.7));
  }
  Mask lum = Threshold(w, h, dark);
  Mask far = Threshold(w, h, dist);
  Mask open = Open(far, 1);
  Mask open5 = Open(far, 2);
  for (Mask* m : {&lum, &far, &open, &open5}) DropSpecks(*m, 10);

  std::string base = path.substr(path.find_last_of('/') + 1);
  base = outdir + "/" + base.substr(0, base.rfind('.'));
  bool ok = WritePgm(base + ".lum.pgm", lum, 0, w) && WritePgm(base + ".dist.pgm", far, 0, w) &&
            WritePgm(base + ".open.pgm", open, 0, w) && WritePgm(base + ".open5.pgm", open5, 0, w);

  const Mask& cut = InkCount(open) > 0 ? open : far;
  int x0 = w, x1 = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (cut.at(x, y)) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x + 1);
      }
    }
  }
  if (x1 <= x0) x0 = 0, x1 = w;
  for (int c = 0; c < 4; ++c) {
    const int a = x0 + (x1 - x0) * c / 4, b = std::max(a + 1, x0 + (x1 - x0) * (c + 1) / 4);
    ok = ok && WritePgm(base + ".c" + std::to_string(c + 1) + ".pgm", cut, a, b);
  }
  if (!ok) return false;

  // Colour clusters: ink colours in buckets of 4 bits a channel, most
  // common first, each taken as the pixels within a distance of it.
  std::vector<std::pair<int, int>> inks;  // (count, bucket)
  {
    std::vector<int> hist(4096);
    for (size_t i = 0; i < n; ++i) {
      if (dist[i] < 35) continue;
      const uint8_t* p = &pic.rgb[i * 3];
      ++hist[((p[0] >> 4) << 8) | ((p[1] >> 4) << 4) | (p[2] >> 4)];
    }
    for (int b = 0; b < 4096; ++b) {
      if (hist[b] >= 25) inks.emplace_back(hist[b], b);
    }
    std::sort(inks.rbegin(), inks.rend());
  }
  struct Blob {
    Mask m;
    int x0, x1, area;
  };
  std::vector<Blob> blobs;
  std::vector<std::array<double, 3>> taken;
  int tries = 0;
  for (const auto& [hits, bucket] : inks) {
    if (++tries > 40) break;
    if (blobs.size() >= 6) break;
    const std::array<double, 3> c{((bucket >> 8) & 15) * 16 + 8.0, ((bucket >> 4) & 15) * 16 + 8.0,
                                  (bucket & 15) * 16 + 8.0};
    bool near = false;
    for (const auto& t : taken) {
      if (std::hypot(t[0] - c[0], t[1] - c[1], t[2] - c[2]) < 40) near = true;
    }
    if (near) continue;
    Mask m{w, h, std::vector<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* p = &pic.rgb[i * 3];
      m.v[i] = std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]) < 48;
    }
    m = Open(m, 1);
    DropSpecks(m, 30);
    int bx0 = w, bx1 = 0, by0 = h, by1 = 0, area = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!m.at(x, y)) continue;
        ++area;
        bx0 = std::min(bx0, x);
        bx1 = std::max(bx1, x + 1);
        by0 = std::min(by0, y);
        by1 = std::max(by1, y + 1);
      }
    }
    if (area < 60 || bx1 - bx0 > w * 2 / 5 || by1 - by0 < h / 4) continue;
    taken.push_back(c);
    blobs.push_back(Blob{std::move(m), bx0, bx1, area});
  }
  if (blobs.size() >= 4) {
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.area > b.area; });
    blobs.resize(4);
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.x0 < b.x0; });
    for (int k = 0; k < 4; ++k) {
      const Blob& b = blobs[static_cast<size_t>(k)];
      ok = ok && WritePgm(base + ".k" + std::to_string(k + 1) + ".pgm", b.m, std::max(0, b.x0 - 2),
                          std::min(w, b.x1 + 2));
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ocr_prep OUTDIR < list of JPEG paths\n");
    return 2;
  }
  int failed = 0;
  std::string path;
  while (std::getline(std::cin, path)) {
    if (path.empty()) continue;
    if (!Prepare(path, argv[1])) {
      std::fprintf(stderr, "ocr_prep: cannot prepare %s\n", path.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
