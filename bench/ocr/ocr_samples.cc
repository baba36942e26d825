// Writes captcha pictures with known answers for the OCR attack bench:
//
//   ocr_samples --fonts DIR --out DIR [--style classic|hardened|both]
//               [--count N] [--pictures K] [--dx 150] [--dy 50]
//               [--format jpg|gray]
//
// For each style, OUT/<style>/answers.txt gets one line "<n> <answer>" per
// captcha and OUT/<style>/<n>_<k>.jpg its K pictures (k from 1), each drawn
// afresh as the service's /get draws a reload: same answer, new picture.
// With --format gray the pictures go instead, in that order, into the one
// file OUT/<style>/pictures.gray: each JPEG decoded to grey levels, DY rows
// of DX bytes. A trained attack reads tens of thousands of pictures; one
// file spares it a file and a decoder per picture, and decoding the JPEG
// keeps the artefacts a bot gets from /get.
// Answers are four alphabet characters, lower-cased, as the service issues
// them. Fonts are every *.ttf in DIR, as the service reads its "fonts".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/sink.h"
#include "captcha/painter.h"
#include "captcha/rand.h"
#include "captcha/style.h"

namespace {

using namespace glyphgate;

int Usage(const char* why) {
  std::fprintf(stderr,
               "ocr_samples: %s\nusage: ocr_samples --fonts DIR --out DIR [--style "
               "classic|hardened|both] [--count N] [--pictures K] [--dx W] [--dy H]\n"
               "                   [--format jpg|gray]\n",
               why);
  return 2;
}

bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// libjpeg's default error handler exits the process, which is what a bench
// tool wants for a picture its own renderer made; the size is checked so a
// renderer that drew another size is not read as garbage.
bool DecodeGray(const std::string& jpeg, long dx, long dy, std::string* gray) {
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  const bool sized = static_cast<long>(info.output_width) == dx &&
                     static_cast<long>(info.output_height) == dy && info.output_components == 1;
  if (sized) {
    const size_t at = gray->size();
    gray->resize(at + static_cast<size_t>(dx * dy));
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = reinterpret_cast<JSAMPROW>(&(*gray)[at + info.output_scanline * dx]);
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return sized;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fonts, out, style_name = "both", format = "jpg";
  long count = 10, pictures = 5, dx = 150, dy = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + arg).c_str());
    const char* value = argv[++i];
    auto number = [&](long* v, long lo, long hi) {
      char* end = nullptr;
      *v = std::strtol(value, &end, 10);
      return *end == '\0' && *v >= lo && *v <= hi;
    };
    if (arg == "--fonts") {
      fonts = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--style") {
      style_name = value;
    } else if (arg == "--format") {
      format = value;
      if (format != "jpg" && format != "gray") return Usage("--format takes jpg or gray");
    } else if (arg == "--count") {
      if (!number(&count, 1, 1000000)) return Usage("--count takes 1 to 1000000");
    } else if (arg == "--pictures") {
      if (!number(&pictures, 1, 100)) return Usage("--pictures takes 1 to 100");
    } else if (arg == "--dx") {
      if (!number(&dx, 20, 4096)) return Usage("--dx takes 20 to 4096");
    } else if (arg == "--dy") {
      if (!number(&dy, 4, 4096)) return Usage("--dy takes 4 to 4096");
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (fonts.empty() || out.empty()) return Usage("--fonts and --out are required");
  if (dy == dx / 2) return Usage("dy must differ from dx/2 (the classic sine line needs it)");

  std::vector<captcha::ImageStyle> styles;
  if (style_name == "both") {
    styles = {captcha::ImageStyle::kClassic, captcha::ImageStyle::kHardened};
  } else {
    auto parsed = captcha::ParseImageStyle(style_name);
    if (!parsed.ok()) return Usage(parsed.status().message().c_str());
    styles = {*parsed};
  }
  auto painter = captcha::Painter::FromFontDir(fonts, ".ttf");
  if (!painter.ok()) return Usage(painter.status().message().c_str());
  if ((*painter)->fonts().empty()) return Usage(("no *.ttf in " + fonts).c_str());
  if (!MakeDir(out)) return Usage(("cannot make " + out + ": " + std::strerror(errno)).c_str());

  for (captcha::ImageStyle style : styles) {
    const std::string dir = out + "/" + captcha::ImageStyleName(style);
    if (!MakeDir(dir)) return Usage(("cannot make " + dir + ": " + std::strerror(errno)).c_str());
    std::string answers, gray;
    for (long n = 1; n <= count; ++n) {
      std::string answer = captcha::RandText(4);
      for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answers += std::to_string(n) + " " + answer + "\n";
      for (long k = 1; k <= pictures; ++k) {
        std::string jpeg;
        if (base::Status drawn = captcha::DrawCaptcha(**painter, style, answer, dx, dy, &jpeg); !drawn.ok()) {
          std::fprintf(stderr, "ocr_samples: %s\n", drawn.message().c_str());
          return 1;
        }
        if (format == "gray") {
          if (!DecodeGray(jpeg, dx, dy, &gray)) {
            std::fprintf(stderr, "ocr_samples: a picture did not decode to %ldx%ld grey\n", dx, dy);
            return 1;
          }
          continue;
        }
        const std::string path = dir + "/" + std::to_string(n) + "_" + std::to_string(k) + ".jpg";
        if (!WriteFile(path, jpeg)) {
          std::fprintf(stderr, "ocr_samples: cannot write %s\n", path.c_str());
          return 1;
        }
      }
    }
    if (format == "gray" && !WriteFile(dir + "/pictures.gray", gray)) {
      std::fprintf(stderr, "ocr_samples: cannot write %s/pictures.gray\n", dir.c_str());
      return 1;
    }
    if (!WriteFile(dir + "/answers.txt", answers)) {
      std::fprintf(stderr, "ocr_samples: cannot write %s/answers.txt\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
