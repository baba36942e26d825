#include "logging/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/sink.h"
#include "logging/drops.h"
#include "logging/pattern.h"

namespace glyphgate::logging {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Writes `text` with one write call (continued only after a short write).
base::Status WriteText(int fd, const std::string& text, const std::string& name) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error("write " + name + ": " + ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return base::Status::OK();
}

// Day of the month, 1 to 31, in local time.
int64_t Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_mday;
}

// "YYYYMMDD-HH:MM:SS" of now, local time.
std::string RotationStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `<base>.oldlog`, or to `<base>.<k>.oldlog` with the
// smallest k from 1 up when that name is taken, so that an earlier rotated
// file is never replaced.
base::Status RenameNoReplace(const std::string& from, const std::string& base) {
  for (int k = 0;; ++k) {
    std::string to = base + (k == 0 ? "" : "." + std::to_string(k)) + ".oldlog";
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return base::Status::OK();
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // The file system cannot refuse to replace: test first, then rename.
      if (Exists(to)) continue;
      if (::rename(from.c_str(), to.c_str()) == 0) return base::Status::OK();
      err = errno;
    }
    return base::Status::Error("rename " + from + " " + to + ": " + ErrnoText(err));
  }
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileLogWriter::FileLogWriter(const std::string& fname, bool rotate, size_t capacity)
    : rec_(capacity), filename_(fname), rotate_(rotate) {}

FileLogWriter::~FileLogWriter() {
  Close();
  if (worker_.joinable()) worker_.join();
  if (file_ >= 0) ::close(file_);  // a writer whose worker never started
}

std::shared_ptr<FileLogWriter> NewFileLogWriter(const std::string& fname, bool rotate) {
  int64_t capacity = LogBufferLength.load();
  std::shared_ptr<FileLogWriter> w(
      new FileLogWriter(fname, rotate, capacity < 1 ? 1 : static_cast<size_t>(capacity)));
  base::Status st = w->open_first_time();
  if (!st.ok()) {
    w->Report(st);
    return nullptr;
  }
  w->worker_ = std::thread(&FileLogWriter::run, w.get());
  return w;
}

std::shared_ptr<FileLogWriter> NewXMLLogWriter(const std::string& fname, bool rotate) {
  auto w = NewFileLogWriter(fname, rotate);
  if (!w) return nullptr;
  w->SetFormat(kXMLRecordFormat);
  w->SetHeadFoot(kXMLHeader, kXMLTrailer);
  return w;
}

void FileLogWriter::LogWrite(RecordPtr record) {
  if (stopped_.load()) {
    CountDropped();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(closing_mu_);
    if (closing_) {
      CountDropped();
      return;
    }
    close_wg_.Add(1);
  }
  // The queue is closed only after every counted record is out, so this
  // push cannot meet a closed queue; the test is kept for safety.
  if (!rec_.Push(Item{std::move(record), nullptr})) {
    CountDropped();
    close_wg_.Done();
  }
}

void FileLogWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(closing_mu_);
    closing_ = true;
  }
  close_wg_.Wait();
  rec_.Close();
}

void FileLogWriter::Rotate() {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  if (!rec_.Push(Item{nullptr, taken})) return;  // closed: nobody will take it
  done.wait();
}

FileLogWriter& FileLogWriter::SetFormat(const std::string& format) {
  format_ = format;
  return *this;
}

FileLogWriter& FileLogWriter::SetHeadFoot(const std::string& head, const std::string& foot) {
  header_ = head;
  trailer_ = foot;
  if (maxlines_curlines_ == 0) WriteLine(header_);
  return *this;
}

FileLogWriter& FileLogWriter::SetRotateLines(int64_t maxlines) {
  maxlines_ = maxlines;
  return *this;
}

FileLogWriter& FileLogWriter::SetRotateSize(int64_t maxsize) {
  maxsize_ = maxsize;
  return *this;
}

FileLogWriter& FileLogWriter::SetRotateDaily(bool daily) {
  daily_ = daily;
  return *this;
}

FileLogWriter& FileLogWriter::SetRotate(bool rotate) {
  rotate_ = rotate;
  return *this;
}

FileLogWriter& FileLogWriter::SetRotateKeep(int64_t keep) {
  keep_old_ = keep;
  return *this;
}

base::Status FileLogWriter::open_first_time() { return OpenLive(); }

base::Status FileLogWriter::OpenLive() {
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Status::Error("open " + filename_ + ": " + ErrnoText(errno));
  file_ = fd;
  WriteLine(header_);
  daily_opendate_ = Today();
  maxlines_curlines_ = 0;
  maxsize_cursize_ = 0;
  return base::Status::OK();
}

void FileLogWriter::WriteLine(const std::string& pattern) {
  if (file_ < 0 || pattern.empty()) return;
  LogRecord now;
  now.Created = Time::Now();
  (void)WriteText(file_, FormatLogRecord(pattern, &now), filename_);
}

base::Status FileLogWriter::intRotate() {
  if (file_ >= 0) {
    WriteLine(trailer_);
    ::close(file_);
    file_ = -1;
  }
  if (rotate_ && Exists(filename_)) {
    base::Status st = RenameNoReplace(filename_, filename_ + "." + RotationStamp());
    if (!st.ok()) return base::Status::Error(base::Sprintf("Rotate: %s\n", st.message()));
    if (keep_old_ > 0) {
      std::string dir = DirOf(filename_);
      base::Result<std::vector<std::string>> logs = ListLogs(dir, ".oldlog");
      std::string line = base::Sprintf("oldlogs: '%v', err: %s\n", logs.value, logs.status);
      (void)base::FdSink(STDOUT_FILENO).Write(line.data(), line.size());
      if (logs.ok()) {
        int64_t n = static_cast<int64_t>(logs.value.size()) - keep_old_;
        for (int64_t i = 0; i < n; ++i) remove_old_log(dir + "/" + logs.value[i]);
      }
    }
  }
  return OpenLive();
}

void FileLogWriter::Report(const base::Status& error) const {
  std::string line = base::Sprintf("FileLogWriter(%q): %s\n", filename_, error.message());
  (void)base::FdSink(STDERR_FILENO).Write(line.data(), line.size());
}

void FileLogWriter::Stop(const base::Status& error) {
  Report(error);
  if (file_ >= 0) {
    WriteLine(trailer_);
    ::close(file_);
    file_ = -1;
  }
  stopped_.store(true);
}

void FileLogWriter::run() {
  // After a failure the worker keeps taking items and drops them, so that
  // neither logging threads, Rotate nor Close can wait for good.
  while (std::optional<Item> item = rec_.Pop()) {
    if (item->taken) {
      item->taken->set_value();
      if (!stopped_.load()) {
        base::Status st = intRotate();
        if (!st.ok()) Stop(st);
      }
      continue;
    }
    bool written = false;
    if (!stopped_.load()) {
      bool due = (maxlines_ > 0 && maxlines_curlines_ >= maxlines_) ||
                 (maxsize_ > 0 && maxsize_cursize_ >= maxsize_) ||
                 (daily_ && Today() != daily_opendate_);
      base::Status st = due ? intRotate() : base::Status::OK();
      if (st.ok()) {
        std::string text = FormatLogRecord(format_, item->record.get());
        st = WriteText(file_, text, filename_);
        if (st.ok()) {
          maxlines_curlines_ += 1;
          maxsize_cursize_ += static_cast<int64_t>(text.size());
          written = true;
        }
      }
      if (!st.ok()) Stop(st);
    }
    if (!written) CountDropped();
    item.reset();  // the writer keeps no record after writing it
    close_wg_.Done();
  }
  if (file_ >= 0) {
    WriteLine(trailer_);
    ::close(file_);
    file_ = -1;
  }
}

base::Result<std::vector<std::string>> ListLogs(const std::string& dirPth, const std::string& suffix) {
  base::Result<std::vector<std::string>> result;
  DIR* dir = ::opendir(dirPth.c_str());
  if (!dir) {
    result.status = base::Status::Error("open " + dirPth + ": " + ErrnoText(errno));
    return result;
  }
  struct Entry {
    std::string name;
    timespec mtime;
    bool is_dir;
  };
  std::vector<Entry> entries;
  while (dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entries.push_back({name, st.st_mtim, S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    // Same time: "x.oldlog" came before "x.1.oldlog", which came before "x.2.oldlog".
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  for (const Entry& e : entries) {
    if (e.is_dir || e.name.size() < suffix.size()) continue;
    if (e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    result.value.push_back(e.name);
  }
  return result;
}

void remove_old_log(const std::string& log) { ::unlink(log.c_str()); }

}  // namespace glyphgate::logging
