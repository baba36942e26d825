// One default captcha image (150 x 50) as Get draws it, against its floor:
// the JPEG encode alone plus four glyph renders from a loaded sized face.
// Figures are images per second on one thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sink.h"
#include "captcha/encode.h"
#include "captcha/fonts.h"
#include "captcha/glyph.h"
#include "captcha/hardened.h"
#include "captcha/image.h"
#include "captcha/painter.h"
#include "captcha/rand.h"
#include "captcha/style.h"
#include "tests/captcha/generator_peer.h"

namespace {

using namespace glyphgate::captcha;

// The service reads "fonts/<file>" relative to its working directory; the
// benchmark does the same from the system's font directory.
constexpr char kFontRoot[] = "/usr/share/fonts/truetype";
constexpr char kFontDir[] = "dejavu";
constexpr char kFont[] = "dejavu/DejaVuSans.ttf";

// Answers as Index makes them: four alphabet characters, lower-cased.
const std::vector<std::string>& Answers() {
  static const std::vector<std::string> answers = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      std::string a = RandText(4);
      for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(a);
    }
    return out;
  }();
  return answers;
}

// The painter every benchmark draws with, as the service has one.
Painter& Shared() {
  static Painter* painter = new Painter;
  return *painter;
}

void LoadFontDir() {
  if (Shared().fonts().empty()) (void)Shared().fonts().ReadFonts(kFontDir, ".ttf");
}

// A running service has every (font, size, character) glyph rendered once
// after its first few thousand images; get there before timing.
void WarmGlyphs() {
  static bool done = [] {
    LoadFontDir();
    Painter& painter = Shared();
    internal::GlyphRenderer renderer(painter.renderers().glyphs());
    CaptchaImage scratch = NewCaptchaImage(150, 50, Color{255, 255, 255, 255});
    const std::string chars = "acdefghjkmnpqrstuvwxyz012346789l";
    for (size_t f = 0; f < painter.fonts().paths().size(); ++f) {
      for (int64_t k = 0; k < 7; ++k) {
        const double size = 50 / (1.0 + static_cast<double>(k) / 9.0);
        for (char c : chars) {
          Script(painter.package_generator(), {static_cast<int64_t>(f)});
          auto font = painter.fonts().RandFont(painter.package_generator());
          if (font.ok()) (void)renderer.DrawChar(scratch, *font, size, c, Color{0, 0, 0, 255}, 10, 40);
        }
      }
    }
    return true;
  }();
  (void)done;
}

struct ChangeDir {
  ChangeDir() {
    if (chdir(kFontRoot) != 0) std::perror(kFontRoot);
  }
} change_dir;

// Get's drawing after the store read: background, noise, straight lines,
// the curved line, the text, JPEG at quality 100.
void BM_WholeImage(benchmark::State& state) {
  WarmGlyphs();
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    CaptchaImage img = glyphgate::captcha::DrawClassicBackdrop(Shared(), 150, 50);
    (void)img.DrawText(Shared(), Answers()[n++ % Answers().size()]);
    out.clear();
    glyphgate::base::StringSink sink(&out);
    (void)img.SaveImage(sink, ImageFormat::kJpeg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeImage);

// The two picture styles side by side, each a whole default image through
// the one entry point /get uses: drawing and JPEG encoding (classic at
// quality 100, hardened at its own quality). Arg 0 is classic, 1 hardened.
void BM_Style(benchmark::State& state) {
  WarmGlyphs();
  const ImageStyle style = state.range(0) == 0 ? ImageStyle::kClassic : ImageStyle::kHardened;
  if (style == ImageStyle::kHardened) {
    // Hardened renders every glyph at one size of its own: warm that too.
    for (size_t f = 0; f < Shared().fonts().paths().size(); ++f) {
      for (char c : std::string("acdefghjkmnpqrstuvwxyz012346789l")) {
        Script(Shared().package_generator(), {static_cast<int64_t>(f)});
        CaptchaImage img;
        if (!DrawHardened(Shared(), std::string(1, c), 150, 50, &img).ok()) {
          state.SkipWithError("a glyph of the hardened style failed");
          return;
        }
      }
    }
  }
  state.SetLabel(ImageStyleName(style));
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    std::string jpeg;
    if (!DrawCaptcha(Shared(), style, Answers()[n++ % Answers().size()], 150, 50, &jpeg).ok()) {
      state.SkipWithError("drawing failed");
      break;
    }
    bytes += jpeg.size();
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes) /
                                               static_cast<double>(std::max<size_t>(1, n)));
}
BENCHMARK(BM_Style)->Arg(0)->Arg(1);

// Distinct default canvases (background, noise, two lines), drawn outside
// the timing. The encoder is timed over many different images because that
// is what the service encodes: on one image encoded again and again the
// processor learns the entropy coder's data-dependent branches, and the
// encode takes about two thirds of its time on fresh content.
std::vector<CaptchaImage> Canvases(bool with_text) {
  constexpr int kCount = 64;
  if (with_text) LoadFontDir();
  Painter& painter = Shared();
  SharedGenerator& r = painter.package_generator();
  std::vector<CaptchaImage> out;
  for (int i = 0; i < kCount; ++i) {
    CaptchaImage img = NewCaptchaImage(150, 50, RandLightColor(r));
    img.DrawNoise(r, 3).DrawLine(r, 2);
    if (with_text) {
      if (i % 2 == 0) {
        img.DrawSineLine(r, painter.process_generator());
      } else {
        img.DrawHollowLine(r);
      }
      (void)img.DrawText(painter, Answers()[static_cast<size_t>(i)]);
    }
    out.push_back(std::move(img));
  }
  return out;
}

// The floor: four glyph renders with FreeType from one loaded, sized face
// and the JPEG encode, on canvases that already carry a default image's
// background, noise and two lines.
void BM_Floor(benchmark::State& state) {
  Painter one_font;
  one_font.fonts().Add({kFont});
  auto font = one_font.fonts().RandFont(one_font.package_generator());
  if (!font.ok()) {
    state.SkipWithError(font.status().message().c_str());
    return;
  }
  internal::GlyphRenderer renderer(one_font.renderers().glyphs());
  std::vector<CaptchaImage> canvases = Canvases(false);
  const Color ink{30, 60, 200, 255};
  const char32_t chars[] = {'a', 'k', '3', 'x'};
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    CaptchaImage& img = canvases[n++ % canvases.size()];
    for (int i = 0; i < 4; ++i) {
      (void)renderer.DrawCharFresh(img, *font, 40.0, chars[i], ink, 2 + 37 * i, 35);
    }
    out.clear();
    glyphgate::base::StringSink sink(&out);
    (void)EncodeJPEG(sink, img.nrgba.data(), img.width, img.height, 100);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor);

// The parts, for finding where the time goes. The JPEG encode of whole
// images, cycling through `count` of them: 64 as the service sees them, or
// one image encoded every time (the branch-learning effect above).
void EncodeImages(benchmark::State& state, size_t count) {
  std::vector<CaptchaImage> images = Canvases(true);
  images.resize(count);
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    out.clear();
    glyphgate::base::StringSink sink(&out);
    (void)images[n++ % images.size()].SaveImage(sink, ImageFormat::kJpeg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_JpegOnly(benchmark::State& state) { EncodeImages(state, 64); }
BENCHMARK(BM_JpegOnly);
void BM_JpegOneImageRepeated(benchmark::State& state) { EncodeImages(state, 1); }
BENCHMARK(BM_JpegOneImageRepeated);

void BM_NoiseAndLines(benchmark::State& state) {
  for (auto _ : state) {
    CaptchaImage img = glyphgate::captcha::DrawClassicBackdrop(Shared(), 150, 50);
    benchmark::DoNotOptimize(img.nrgba.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoiseAndLines);

void BM_DrawText(benchmark::State& state) {
  WarmGlyphs();
  CaptchaImage img = NewCaptchaImage(150, 50, RandLightColor(Shared().package_generator()));
  size_t n = 0;
  for (auto _ : state) {
    (void)img.DrawText(Shared(), Answers()[n++ % Answers().size()]);
    benchmark::DoNotOptimize(img.nrgba.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawText);

// Four font picks: one stat each, the bytes kept in memory.
void BM_FontPicks(benchmark::State& state) {
  LoadFontDir();
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      benchmark::DoNotOptimize(Shared().fonts().RandFont(Shared().package_generator()));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FontPicks);

}  // namespace

BENCHMARK_MAIN();
