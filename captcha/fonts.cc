#include "captcha/fonts.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/utf8.h"
#include "captcha/glyph.h"
#include "captcha/rand.h"

namespace glyphgate::captcha {

namespace {

// Unicode upper-casing, character by character (a bad byte becomes U+FFFD),
// with the C.UTF-8 locale's case table; ASCII only if that locale is absent.
std::string ToUpper(std::string_view s) {
  // The C library hands locales out as handles: this one is made once, never
  // changed and never freed, so it is a constant for every thread.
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
    base::AppendUtf8(cp, &out);
  }
  return out;
}

}  // namespace

// Reads and checks the font at `path`, or gives the kept copy when the file
// is the one read before.
base::StatusOr<std::shared_ptr<const Font>> FontFamily::Load(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return base::ErrnoStatus("open " + path, err);
  }
  if (auto kept = files_.Find(path, base::FileIdentity::Of(st))) return kept;

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return base::ErrnoStatus("open " + path, err);
  }
  // The identity of what is actually read, in case the file changed since
  // stat.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::ErrnoStatus("read " + path, err);
  }
  const base::FileIdentity id = base::FileIdentity::Of(st);
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  const base::Status read = base::ReadAll(fd, &bytes, "read " + path);
  ::close(fd);
  if (!read.ok()) return read;

  if (base::Status parsed = checker_.Check(path, bytes); !parsed.ok()) return parsed;
  auto font = std::make_shared<Font>();
  font->path = path;
  font->generation = ++generation_;
  font->bytes = std::move(bytes);
  files_.Put(path, id, font);
  return std::shared_ptr<const Font>(std::move(font));
}

base::Status FontFamily::ReadFonts(const std::string& dir_path, const std::string& suffix) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return base::ErrnoStatus("open " + dir_path, err);
  }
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
        return base::ErrnoStatus("readdirent " + dir_path, err);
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
    if (ToUpper(e.name).ends_with(upper_suffix)) found.push_back(dir_path + "/" + e.name);
  }
  Add(found);
  return base::Status::OK();
}

void FontFamily::Add(const std::vector<std::string>& font_paths) {
  paths_.insert(paths_.end(), font_paths.begin(), font_paths.end());
}

void FontFamily::Add(std::initializer_list<std::string> font_paths) {
  paths_.insert(paths_.end(), font_paths.begin(), font_paths.end());
}

base::StatusOr<std::shared_ptr<const Font>> FontFamily::RandFont(SharedGenerator& r) {
  if (paths_.empty()) throw PreconditionError("captcha: the font list is empty");
  const std::string& path = paths_[static_cast<size_t>(r.Below(static_cast<int64_t>(paths_.size())))];
  auto font = Load(path);
  if (!font.ok()) ReportFailure(font.status().message());
  return font;
}

void FontFamily::SetFailureReporter(FontFailureReporter report) {
  reporter_.store(report, std::memory_order_release);
}

void FontFamily::ReportFailure(std::string_view message) const {
  if (FontFailureReporter report = reporter_.load(std::memory_order_acquire)) report(message);
}

}  // namespace glyphgate::captcha
