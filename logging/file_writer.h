// FileLogWriter: appends records to one log file from a worker thread of its
// own, and starts a fresh file (a rotation) after a number of records or
// bytes, when the day of the month changes, or on request. With renaming on,
// a finished file moves to "<filename>.YYYYMMDD-HH:MM:SS.oldlog" and the
// oldest ".oldlog" files beyond `keep_old` are deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "logging/async_writer.h"
#include "logging/logger.h"
#include "logging/pattern.h"

namespace glyphgate::logging {

// Record pattern of a new file writer.
inline constexpr const char* kDefaultFileFormat = "[%D %T] [%L] (%S) %M";
// Patterns the XML writer presets.
inline constexpr const char* kXMLRecordFormat =
    "\t<record level=\"%L\">\n\t\t<timestamp>%D %T</timestamp>\n\t\t<source>%S</source>\n"
    "\t\t<message>%M</message>\n\t</record>";
inline constexpr const char* kXMLHeader = "<log created=\"%D %T\">";
inline constexpr const char* kXMLTrailer = "</log>";

// Close drains: it returns once every accepted record has been written (or
// dropped by a stopped worker) and the worker has written the trailer and
// closed the file. A record whose write fails (a full disk, most often)
// is dropped and counted (logging/drops.h), with no piece of it left in the
// file; the worker reports the failure once on standard error, closes the
// file and drops every record until it opens the file again and writes one,
// which it tries at most once a second; it then says on standard error how
// many records were lost. A full disk that is freed costs only the records
// logged meanwhile. A rotation failure (a rename refused) stops the writer
// for good: it reports it once, writes the trailer, closes the file and
// drops every later record.
class FileLogWriter final : public AsyncLogWriter {
 public:
  ~FileLogWriter() override;

  // Hands a rotation request to the worker and returns once the worker has
  // taken it (not when the rotation is done). Returns at once after Close;
  // a stopped worker takes the request and ignores it.
  void Rotate();

  // Setters: call them right after creation, before the writer is used.
  FileLogWriter& SetFormat(const std::string& format);
  // Sets header and trailer; writes the header at once when no record has
  // been written to the live file yet.
  FileLogWriter& SetHeadFoot(const std::string& head, const std::string& foot);
  FileLogWriter& SetRotateLines(int64_t maxlines);  // <= 0: no limit
  FileLogWriter& SetRotateSize(int64_t maxsize);    // bytes; <= 0: no limit
  FileLogWriter& SetRotateDaily(bool daily);
  FileLogWriter& SetRotate(bool rotate);            // rename finished files
  FileLogWriter& SetRotateKeep(int64_t keep);       // <= 0: keep all

  const std::string& filename() const { return filename_; }
  const std::string& format() const { return format_.text(); }
  int64_t maxlines() const { return maxlines_; }
  int64_t maxsize() const { return maxsize_; }
  bool daily() const { return daily_; }
  bool rotate() const { return rotate_; }
  int64_t keep_old() const { return keep_old_; }

 private:
  friend base::StatusOr<std::shared_ptr<FileLogWriter>> NewFileLogWriter(const std::string& fname,
                                                                         bool rotate);

  FileLogWriter(const std::string& fname, bool rotate);

  base::Status WriteRecord(const LogRecord& record) override;
  void Failed(const base::Status& error) override;  // report, trailer, close
  void Finished() override;                         // trailer, close

  base::Status OpenFirstTime();
  // After a failed write: reports it when the outage starts, closes the
  // file without its trailer and sets the next try.
  void Suspend(const base::Status& error);
  // Opens the file again when the next try is due; false while it cannot.
  bool Reopen();
  base::Status RotateOnWorker();
  base::Status OpenLive();                     // open `filename_`, header, counters
  void CloseLive();                            // trailer, close
  void WriteLine(const std::string& pattern);  // header/trailer; errors ignored
  // `error` as this writer reports it: "FileLogWriter(<filename>): <error>".
  base::Status Tagged(const base::Status& error) const;

  std::string filename_;
  int file_ = -1;
  Pattern format_{kDefaultFileFormat};  // with its cache: only the worker formats records
  std::string header_;
  std::string trailer_;
  int64_t maxlines_ = 0;
  int64_t maxlines_curlines_ = 0;
  int64_t maxsize_ = 0;
  int64_t maxsize_cursize_ = 0;
  bool daily_ = false;
  int64_t daily_opendate_ = 0;
  bool rotate_ = false;
  int64_t keep_old_ = 0;
  // A write failed and no write has succeeded since.
  bool suspended_ = false;
  uint64_t dropped_while_suspended_ = 0;
  std::chrono::steady_clock::time_point retry_at_;
};

// Opens `fname` for appending (created with mode 0644) and starts the worker.
// On failure the error reads "FileLogWriter(%q): %s" with the name and the
// open error.
base::StatusOr<std::shared_ptr<FileLogWriter>> NewFileLogWriter(const std::string& fname, bool rotate);

// NewFileLogWriter with the XML presets: one <record> element per record
// inside one <log> element per file. Source and message go in unescaped.
base::StatusOr<std::shared_ptr<FileLogWriter>> NewXMLLogWriter(const std::string& fname, bool rotate);

// Names (without directory) of the non-directory entries of `dir_path` ending
// in `suffix`, oldest modification time first.
base::StatusOr<std::vector<std::string>> ListLogs(const std::string& dir_path, const std::string& suffix);

// Deletes the file; a failure is ignored.
void RemoveOldLog(const std::string& log);

}  // namespace glyphgate::logging
