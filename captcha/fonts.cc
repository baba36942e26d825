#include "captcha/fonts.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/stdlog.h"
#include "base/utf8.h"
#include "captcha/glyph.h"
#include "captcha/image.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

std::vector<std::string> FontFamily;

namespace {

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode upper-casing, character by character (a bad byte becomes U+FFFD),
// with the C.UTF-8 locale's case table; ASCII only if that locale is absent.
std::string ToUpper(std::string_view s) {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = base::NextRune(s, &i);
    if (loc != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// What identifies one version of a font file.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey KeyOf(const struct stat& st) {
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct StoredFont {
  FileKey key;
  std::shared_ptr<const Font> font;
};

// Font bytes by path, shared by all threads. Never destroyed.
struct FontStore {
  std::mutex mu;
  std::unordered_map<std::string, StoredFont> fonts;
  std::atomic<uint64_t> generation{0};
};

FontStore& Store() {
  static FontStore* store = new FontStore;
  return *store;
}

// Reads and checks the font at `path`, or gives the kept copy when the file
// is the one read before.
base::Result<std::shared_ptr<const Font>> LoadFont(const std::string& path) {
  base::Result<std::shared_ptr<const Font>> result;
  FontStore& store = Store();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    result.status = base::Status::Error(ErrnoText("open", path, errno));
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(store.mu);
    auto it = store.fonts.find(path);
    if (it != store.fonts.end() && it->second.key == KeyOf(st)) {
      result.value = it->second.font;
      return result;
    }
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.status = base::Status::Error(ErrnoText("open", path, errno));
    return result;
  }
  // The key of what is actually read, in case the file changed since stat.
  FileKey key;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    result.status = base::Status::Error(ErrnoText("read", path, err));
    return result;
  }
  key = KeyOf(st);
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      result.status = base::Status::Error(ErrnoText("read", path, err));
      return result;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  base::Status parsed = internal::CheckFont(path, bytes);
  if (!parsed.ok()) {
    result.status = parsed;
    return result;
  }
  auto font = std::make_shared<Font>();
  font->path = path;
  font->generation = ++store.generation;
  font->bytes = std::move(bytes);
  {
    std::lock_guard<std::mutex> lock(store.mu);
    store.fonts[path] = StoredFont{key, font};
  }
  result.value = std::move(font);
  return result;
}

}  // namespace

base::Status ReadFonts(const std::string& dirPth, const std::string& suffix) {
  DIR* dir = ::opendir(dirPth.c_str());
  if (dir == nullptr) return base::Status::Error(ErrnoText("open", dirPth, errno));
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return base::Status::Error(ErrnoText("readdirent", dirPth, err));
      }
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{name, is_dir});
  }
  ::closedir(dir);
  // std::string orders by unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::string upper_suffix = ToUpper(suffix);
  std::vector<std::string> found;
  for (const Entry& e : entries) {
    if (e.is_dir) continue;
    if (ToUpper(e.name).ends_with(upper_suffix)) found.push_back(dirPth + "/" + e.name);
  }
  SetFontFamily(found);
  return base::Status::OK();
}

void SetFontFamily(const std::vector<std::string>& fontPath) {
  FontFamily.insert(FontFamily.end(), fontPath.begin(), fontPath.end());
}

void SetFontFamily(std::initializer_list<std::string> fontPath) {
  FontFamily.insert(FontFamily.end(), fontPath.begin(), fontPath.end());
}

base::Result<std::shared_ptr<const Font>> RandFontFamily() {
  if (FontFamily.empty()) throw PreconditionError("captcha: the font list is empty");
  const std::string& path = FontFamily[static_cast<size_t>(DrawBelow(static_cast<int64_t>(FontFamily.size())))];
  auto result = LoadFont(path);
  if (!result.ok()) base::StdLog(result.status.message());
  return result;
}

base::Status CaptchaImage::DrawText(std::string_view text) {
  if (text.empty()) throw PreconditionError("captcha: DrawText with an empty text");
  if (FontFamily.empty()) throw PreconditionError("captcha: the font list is empty");
  if (height < 2) throw PreconditionError("captcha: DrawText on a canvas under 2 pixels high");
  internal::PooledRenderer renderer;
  const int64_t font_width = width / static_cast<int64_t>(text.size());
  size_t next = 0;
  while (next < text.size()) {
    const int64_t offset = static_cast<int64_t>(next);
    const char32_t ch = base::NextRune(text, &next);
    const int64_t k = DrawBelow(7);
    const Color colour = RandDeepColor();
    const double size = static_cast<double>(height) / (1.0 + static_cast<double>(k) / 9.0);
    auto font = RandFontFamily();
    if (!font.ok()) {
      base::StdLog(font.status.message());
      return font.status;
    }
    const int64_t x = offset * font_width + font_width / static_cast<int64_t>(size);
    const int64_t y = static_cast<int64_t>(size * 0.5) + DrawBelow(height / 2) + 5;
    base::Status drawn = renderer->DrawChar(*this, font.value, size, ch, colour, x, y);
    if (!drawn.ok()) {
      base::StdLog(drawn.message());
      return drawn;
    }
  }
  return base::Status::OK();
}

base::Status CaptchaImage::DrawTextNoise(int64_t complex) {
  const int64_t max_size = (height * width) / ComplexDivisor(complex, 2000, 1500, 1000);
  Generator g(ClockSeed());
  if (max_size >= 1 && FontFamily.empty()) {
    throw PreconditionError("captcha: the font list is empty");
  }
  internal::PooledRenderer renderer;
  const int64_t k = g.Below(7);
  const double base_size = static_cast<double>(height) / (1.0 + static_cast<double>(k) / 10.0);
  for (int64_t n = 0; n < max_size; ++n) {
    const int64_t x = g.Below(width);
    const int64_t y = g.Below(height);
    const std::string text = RandText(1);
    const int64_t s = g.Below(5);
    const Color colour = RandLightColor();
    const double size = base_size * 0.5 + static_cast<double>(s);
    auto font = RandFontFamily();
    if (!font.ok()) {
      base::StdLog(font.status.message());
      return font.status;
    }
    size_t i = 0;
    base::Status drawn =
        renderer->DrawChar(*this, font.value, size, base::NextRune(text, &i), colour, x, y);
    if (!drawn.ok()) {
      base::StdLog(drawn.message());
      return drawn;
    }
  }
  return base::Status::OK();
}

}  // namespace glyphgate::captcha
