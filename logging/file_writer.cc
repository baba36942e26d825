#include "logging/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/date.h"
#include "base/format.h"
#include "base/sink.h"
#include "logging/pattern.h"

namespace glyphgate::logging {
namespace {

// Writes `text` with one write call (continued only after a short write).
base::Status WriteText(int fd, const std::string& text, const std::string& name) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoStatus("write " + name, errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Status::OK();
}

// Day of the month, 1 to 31, in local time.
int64_t Today() { return base::LocalCalendar(std::time(nullptr)).tm_mday; }

// "YYYYMMDD-HH:MM:SS" of now, local time.
std::string RotationStamp() {
  return base::DateStamp(base::LocalCalendar(std::time(nullptr)), "YYYYMMDD-hh:mm:ss");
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
    return base::ErrnoStatus("rename " + from + " " + to, err);
  }
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileLogWriter::FileLogWriter(const std::string& fname, bool rotate)
    : AsyncLogWriter(CloseMode::kDrain, kLogBufferLength), filename_(fname), rotate_(rotate) {}

FileLogWriter::~FileLogWriter() {
  StopWorker();
  if (file_ >= 0) ::close(file_);  // a writer whose worker never started
}

base::StatusOr<std::shared_ptr<FileLogWriter>> NewFileLogWriter(const std::string& fname, bool rotate) {
  std::shared_ptr<FileLogWriter> w(new FileLogWriter(fname, rotate));
  if (base::Status st = w->OpenFirstTime(); !st.ok()) return w->Tagged(st);
  w->StartWorker();
  return w;
}

base::StatusOr<std::shared_ptr<FileLogWriter>> NewXMLLogWriter(const std::string& fname, bool rotate) {
  auto w = NewFileLogWriter(fname, rotate);
  if (!w.ok()) return w;
  (*w)->SetFormat(kXMLRecordFormat);
  (*w)->SetHeadFoot(kXMLHeader, kXMLTrailer);
  return w;
}

void FileLogWriter::Rotate() {
  RunOnWorker([this] { return RotateOnWorker(); });
}

FileLogWriter& FileLogWriter::SetFormat(const std::string& format) {
  format_ = Pattern(format);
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

base::Status FileLogWriter::OpenFirstTime() { return OpenLive(); }

base::Status FileLogWriter::OpenLive() {
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoStatus("open " + filename_, errno);
  file_ = fd;
  WriteLine(header_);
  daily_opendate_ = Today();
  maxlines_curlines_ = 0;
  maxsize_cursize_ = 0;
  return base::Status::OK();
}

void FileLogWriter::CloseLive() {
  if (file_ < 0) return;
  WriteLine(trailer_);
  ::close(file_);
  file_ = -1;
}

void FileLogWriter::WriteLine(const std::string& pattern) {
  if (file_ < 0 || pattern.empty()) return;
  LogRecord now;
  now.created = Time::Now();
  // A header or trailer that cannot be written is no reason to stop: the
  // next record's write meets the same fault and reports it.
  WriteText(file_, FormatLogRecord(pattern, &now), filename_).IgnoreError();
}

base::Status FileLogWriter::RotateOnWorker() {
  CloseLive();
  if (rotate_ && Exists(filename_)) {
    base::Status st = RenameNoReplace(filename_, filename_ + "." + RotationStamp());
    if (!st.ok()) return base::Status(st.code(), base::Sprintf("Rotate: %s\n", st.message()));
    if (keep_old_ > 0) {
      std::string dir = DirOf(filename_);
      base::StatusOr<std::vector<std::string>> logs = ListLogs(dir, ".oldlog");
      const std::vector<std::string> none;
      const std::vector<std::string>& names = logs.ok() ? *logs : none;
      std::string line = base::Sprintf("oldlogs: '%v', err: %s\n", names, logs.status());
      // A note for the operator; pruning goes on whether or not it is seen.
      base::FdSink(STDOUT_FILENO).Write(line.data(), line.size()).IgnoreError();
      int64_t n = static_cast<int64_t>(names.size()) - keep_old_;
      for (int64_t i = 0; i < n; ++i) RemoveOldLog(dir + "/" + names[i]);
    }
  }
  return OpenLive();
}

base::Status FileLogWriter::Tagged(const base::Status& error) const {
  return error.Prefixed(base::Sprintf("FileLogWriter(%q): ", filename_));
}

void FileLogWriter::Failed(const base::Status& error) {
  PrintToStderr(Tagged(error).message() + "\n");
  CloseLive();
}

void FileLogWriter::Finished() { CloseLive(); }

void FileLogWriter::Suspend(const base::Status& error) {
  if (!suspended_) {
    PrintToStderr(Tagged(error).message() + "\n");
    suspended_ = true;
    dropped_while_suspended_ = 0;
  }
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

bool FileLogWriter::Reopen() {
  if (std::chrono::steady_clock::now() < retry_at_) return false;
  retry_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!OpenLive().ok()) return false;
  // The file kept what was written before: rotation counts from its size.
  const off_t size = ::lseek(file_, 0, SEEK_END);
  if (size > 0) maxsize_cursize_ = size;
  return true;
}

base::Status FileLogWriter::WriteRecord(const LogRecord& record) {
  // While the file cannot be written, each record is lost and counted, and
  // the logging goes on: a disk that fills is freed sooner or later.
  if (file_ < 0 && suspended_ && !Reopen()) {
    CountDropped();
    ++dropped_while_suspended_;
    return base::Status::OK();
  }
  const bool due = (maxlines_ > 0 && maxlines_curlines_ >= maxlines_) ||
                   (maxsize_ > 0 && maxsize_cursize_ >= maxsize_) ||
                   (daily_ && Today() != daily_opendate_);
  if (due) {
    if (base::Status st = RotateOnWorker(); !st.ok()) return st;
  }
  const std::string text = format_.Format(&record);
  const off_t end = ::lseek(file_, 0, SEEK_END);
  if (base::Status st = WriteText(file_, text, filename_); !st.ok()) {
    // A record cut short by the full disk would run into the next one.
    // Best effort: a file that cannot be cut keeps the piece.
    if (end >= 0) {
      [[maybe_unused]] const int cut = ::ftruncate(file_, end);
    }
    Suspend(st);
    CountDropped();
    ++dropped_while_suspended_;
    return base::Status::OK();
  }
  if (suspended_) {
    suspended_ = false;
    PrintToStderr(base::Sprintf("FileLogWriter(%q): writing again; %d records were lost\n",
                                filename_, dropped_while_suspended_));
  }
  maxlines_curlines_ += 1;
  maxsize_cursize_ += static_cast<int64_t>(text.size());
  return base::Status::OK();
}

base::StatusOr<std::vector<std::string>> ListLogs(const std::string& dir_path, const std::string& suffix) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return base::ErrnoStatus("open " + dir_path, errno);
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
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    if (e.is_dir || e.name.size() < suffix.size()) continue;
    if (e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    names.push_back(e.name);
  }
  return names;
}

void RemoveOldLog(const std::string& log) { ::unlink(log.c_str()); }

}  // namespace glyphgate::logging
