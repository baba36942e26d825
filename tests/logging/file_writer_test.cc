#include "logging/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/wait.h"

namespace glyphgate::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::Eventually;
using testing::TempDir;

RecordPtr Rec(const std::string& message, Level level = kInfo, const std::string& source = "src:1") {
  auto r = std::make_shared<LogRecord>();
  r->level = level;
  r->created = Time::Now();
  r->source = source;
  r->message = message;
  return r;
}

// A new writer, or nullptr after a failed expectation.
std::shared_ptr<FileLogWriter> Open(const std::string& path, bool rotate) {
  auto w = NewFileLogWriter(path, rotate);
  EXPECT_TRUE(w.ok()) << w.status().message();
  return w.ok() ? *w : nullptr;
}

// Closes the writer and waits until its worker has ended (trailer written).
void Finish(std::shared_ptr<FileLogWriter>& w) {
  w->Close();
  w.reset();
}

std::vector<std::string> OldLogs(const TempDir& dir) {
  auto logs = ListLogs(dir.path().string(), ".oldlog");
  EXPECT_TRUE(logs.ok()) << logs.status().message();
  return logs.ok() ? *logs : std::vector<std::string>();
}

// Contents of the rotated files, sorted (rotations within one clock tick
// may share a modification time, so their listed order is not fixed).
std::vector<std::string> RotatedContents(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& name : OldLogs(dir)) out.push_back(dir.Read(name));
  std::sort(out.begin(), out.end());
  return out;
}

struct RotationCase {
  std::string name;
  bool rotate;
  std::string existing;  // content of the log file before the writer opens it
  std::function<void(FileLogWriter&)> setup;
  std::vector<std::string> messages;
  std::vector<std::string> rotated;  // sorted contents of the .oldlog files
  std::string live;
};

std::string Msg(char c, size_t len) { return std::string(len, c); }  // a line of len + 1 bytes

TEST(FileLogWriterTest, RotatesByLimits) {
  const std::string m59a = Msg('a', 59), m59b = Msg('b', 59), m59c = Msg('c', 59);
  const std::vector<RotationCase> cases = {
      {"no limits", true, "", [](FileLogWriter&) {}, {"a", "b", "c"}, {}, "a\nb\nc\n"},
      {"maxlines 3: the fourth record opens a new file", true, "",
       [](FileLogWriter& w) { w.SetRotateLines(3); }, {"a", "b", "c", "d"}, {"a\nb\nc\n"}, "d\n"},
      {"maxsize 100 with 60-byte records: two per file", true, "",
       [](FileLogWriter& w) { w.SetRotateSize(100); }, {m59a, m59b, m59c},
       {m59a + "\n" + m59b + "\n"}, m59c + "\n"},
      {"rotate false: trailer and header in the one file", false, "",
       [](FileLogWriter& w) { w.SetRotateLines(2).SetHeadFoot("H", "T"); }, {"a", "b", "c", "d", "e"}, {},
       "H\na\nb\nT\nH\nc\nd\nT\nH\ne\nT\n"},
      {"existing file is appended to, its lines not counted", true, "old1\nold2\n",
       [](FileLogWriter& w) { w.SetRotateLines(1); }, {"a", "b"}, {"old1\nold2\na\n"}, "b\n"},
      {"rotations within one second keep every rotated file", true, "",
       [](FileLogWriter& w) { w.SetRotateLines(1); }, {"a", "b", "c", "d", "e"},
       {"a\n", "b\n", "c\n", "d\n"}, "e\n"},
      {"header and trailer in every rotated file", true, "",
       [](FileLogWriter& w) { w.SetRotateLines(2).SetHeadFoot("H", "T"); }, {"a", "b", "c"},
       {"H\na\nb\nT\n"}, "H\nc\nT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.existing.empty()) dir.Write("app.log", c.existing);
    auto w = Open(dir.File("app.log"), c.rotate);
    ASSERT_NE(w, nullptr);
    w->SetFormat("%M");
    c.setup(*w);
    for (const auto& m : c.messages) w->LogWrite(Rec(m));
    Finish(w);
    EXPECT_EQ(RotatedContents(dir), c.rotated);
    EXPECT_EQ(dir.Read("app.log"), c.live);
    for (const auto& name : OldLogs(dir)) {
      EXPECT_THAT(name, MatchesRegex(R"(app\.log\.[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\.oldlog)"));
    }
  }
}

TEST(FileLogWriterTest, DefaultFormatAndPermissions) {
  TempDir dir;
  auto w = Open(dir.File("app.log"), false);
  ASSERT_NE(w, nullptr);
  w->LogWrite(Rec("hello", kError, "fn:7"));
  Finish(w);
  EXPECT_THAT(dir.Read("app.log"),
              MatchesRegex(R"(\[[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \S+\] \[EROR\] \(fn:7\) hello)"
                           "\n"));
  struct stat st;
  ASSERT_EQ(::stat(dir.File("app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(FileLogWriterTest, RotateOnRequest) {
  TempDir dir;
  auto w = Open(dir.File("app.log"), true);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M");
  w->LogWrite(Rec("a"));
  w->Rotate();
  w->LogWrite(Rec("b"));
  Finish(w);
  EXPECT_EQ(RotatedContents(dir), std::vector<std::string>{"a\n"});
  EXPECT_EQ(dir.Read("app.log"), "b\n");
}

// The local day is moved by changing the time zone: 26 hours apart, the two
// zones never share a day of the month.
TEST(FileLogWriterTest, DailyRotationWhenTheLocalDayChanges) {
  const char* saved = std::getenv("TZ");
  const std::string old_tz = saved ? saved : "";
  auto set_tz = [](const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  };
  set_tz("UTC-14");
  TempDir dir;
  auto w = Open(dir.File("app.log"), true);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M").SetRotateDaily(true);
  w->LogWrite(Rec("a"));
  w->LogWrite(Rec("b"));
  // The zone changes only once the worker has written both and waits idle.
  EXPECT_TRUE(testing::Eventually([&] { return dir.Read("app.log") == "a\nb\n"; }));
  EXPECT_EQ(dir.Read("app.log"), "a\nb\n");
  EXPECT_TRUE(OldLogs(dir).empty());
  set_tz("UTC+12");
  w->LogWrite(Rec("c"));
  Finish(w);
  set_tz(saved ? old_tz.c_str() : nullptr);
  EXPECT_EQ(RotatedContents(dir), std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(dir.Read("app.log"), "c\n");
}

TEST(FileLogWriterTest, LiveFileDeletedBeforeRotation) {
  TempDir dir;
  auto w = Open(dir.File("app.log"), true);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M").SetRotateKeep(1);
  w->SetHeadFoot("H", "T");  // written at once
  ASSERT_EQ(::unlink(dir.File("app.log").c_str()), 0);
  ::testing::internal::CaptureStdout();
  w->Rotate();
  w->LogWrite(Rec("a"));
  Finish(w);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing renamed, nothing pruned
  EXPECT_TRUE(OldLogs(dir).empty());
  EXPECT_EQ(dir.Read("app.log"), "H\na\nT\n");
}

// Five .oldlog files when pruning runs: four foreign ones with old times
// and the one just rotated.
class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 4; ++i) {
      std::string name = "f" + std::to_string(i) + ".oldlog";
      dir_.Write(name, name);
      SetMtime(name, 1000000 * i);
    }
    dir_.Write("other.txt", "x");
    SetMtime("other.txt", 1);
    ASSERT_EQ(::mkdir(dir_.File("d.oldlog").c_str(), 0755), 0);
  }
  void SetMtime(const std::string& name, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File(name).c_str(), times, 0), 0);
  }
  // Two records with maxlines 1: one rotation. Returns what was printed.
  std::string RunWithKeep(int64_t keep) {
    auto w = Open(dir_.File("app.log"), true);
    EXPECT_NE(w, nullptr);
    w->SetFormat("%M").SetRotateLines(1).SetRotateKeep(keep);
    ::testing::internal::CaptureStdout();
    w->LogWrite(Rec("a"));
    w->LogWrite(Rec("b"));
    Finish(w);
    return ::testing::internal::GetCapturedStdout();
  }
  bool Has(const std::string& name) { return ::access(dir_.File(name).c_str(), F_OK) == 0; }

  TempDir dir_;
};

TEST_F(PruneTest, KeepTwoDeletesTheOldestByModificationTime) {
  std::string out = RunWithKeep(2);
  EXPECT_THAT(out, MatchesRegex(R"(oldlogs: '\[f1\.oldlog f2\.oldlog f3\.oldlog f4\.oldlog )"
                                R"(app\.log\.[0-9]{8}-[0-9:]{8}\.oldlog\]', err: %!s\(<nil>\))"
                                "\n"));
  EXPECT_FALSE(Has("f1.oldlog"));
  EXPECT_FALSE(Has("f2.oldlog"));
  EXPECT_FALSE(Has("f3.oldlog"));
  EXPECT_TRUE(Has("f4.oldlog"));
  EXPECT_TRUE(Has("other.txt"));
  EXPECT_TRUE(Has("d.oldlog"));
  EXPECT_THAT(RotatedContents(dir_), ElementsAre("a\n", "f4.oldlog"));
}

TEST_F(PruneTest, KeepZeroListsAndDeletesNothing) {
  EXPECT_EQ(RunWithKeep(0), "");
  for (const char* name : {"f1.oldlog", "f2.oldlog", "f3.oldlog", "f4.oldlog", "other.txt"}) {
    EXPECT_TRUE(Has(name)) << name;
  }
  EXPECT_EQ(OldLogs(dir_).size(), 5u);
}

TEST(ListLogsTest, MissingDirectoryIsAnError) {
  TempDir dir;
  auto logs = ListLogs(dir.File("missing"), ".oldlog");
  EXPECT_FALSE(logs.ok());
  EXPECT_EQ(logs.status().message(), "open " + dir.File("missing") + ": No such file or directory");
}

// The error carries the whole report; the library itself prints nothing.
TEST(FileLogWriterTest, UnopenablePathGivesNoWriter) {
  using Made = base::StatusOr<std::shared_ptr<FileLogWriter>>;
  const std::vector<std::pair<std::string, std::function<Made(const std::string&)>>> makers = {
      {"file", [](const std::string& p) { return NewFileLogWriter(p, true); }},
      {"xml", [](const std::string& p) { return NewXMLLogWriter(p, true); }}};
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string path = dir.File("missing/app.log");
    ::testing::internal::CaptureStderr();
    Made made = make(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.status().message(),
              "FileLogWriter(\"" + path + "\"): open " + path + ": No such file or directory");
    EXPECT_EQ(made.status().code(), base::Code::kNotFound);
  }
}

TEST(FileLogWriterTest, XMLWriterWholeFile) {
  TempDir dir;
  auto made = NewXMLLogWriter(dir.File("app.xml"), false);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto w = *made;
  w->LogWrite(Rec("a<b & c", kWarning, "main:12"));
  w->Close();  // returns with the trailer written and the file closed, before the writer goes
  const std::string at_close = dir.Read("app.xml");
  Finish(w);
  EXPECT_EQ(dir.Read("app.xml"), at_close);
  const std::string stamp = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \S+)";
  // Source and message go in as they are, without XML escaping.
  EXPECT_THAT(dir.Read("app.xml"), MatchesRegex("<log created=\"" + stamp + "\">\n"
                                                "\t<record level=\"WARN\">\n"
                                                "\t\t<timestamp>" + stamp + "</timestamp>\n"
                                                "\t\t<source>main:12</source>\n"
                                                "\t\t<message>a<b & c</message>\n"
                                                "\t</record>\n"
                                                "</log>\n"));
}

// A writer on /dev/full fails at its first record: it reports once, and
// from then on neither logging threads, Rotate nor Close wait for good.
TEST(FileLogWriterTest, WriteFailureLeavesLoggingThreadsAndCloseFree) {
  auto w = Open("/dev/full", false);
  ASSERT_NE(w, nullptr);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) w->LogWrite(Rec("x"));  // 3000 records, queue of 1024
    });
  }
  for (auto& t : threads) t.join();
  w->Rotate();
  w->Close();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FileLogWriter(\"/dev/full\"): write /dev/full: No space left on device\n");
  // Not one of them reached the file, and each is counted once as lost.
  EXPECT_EQ(w->DroppedRecords(), 3000u);
}

// A disk that fills and is freed again: the records logged while it is
// full are lost and counted, and the file is written again once there is
// room, without a restart. The log file's name first leads to /dev/full,
// then to a fresh file.
TEST(FileLogWriterTest, FullDiskCostsOnlyTheRecordsLoggedWhileFull) {
  TempDir dir;
  const std::string path = dir.File("app.log");
  ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
  auto w = Open(path, false);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M");
  const uint64_t dropped_before = w->DroppedRecords();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) w->LogWrite(Rec("lost"));
  ASSERT_TRUE(Eventually([&] { return w->DroppedRecords() - dropped_before == 5; }));
  ASSERT_EQ(::unlink(path.c_str()), 0);  // the disk has room again

  // Each poll logs one record; the first written after the outage shows.
  int sent = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        w->LogWrite(Rec("kept " + std::to_string(sent++)));
        return dir.Read("app.log").find("kept") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100)));
  w->Close();  // every record written or dropped; the count stays readable
  const std::string text = dir.Read("app.log");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // Every record is either in the file, whole and in order, or counted.
  const uint64_t dropped = w->DroppedRecords() - dropped_before;
  const int kept = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(kept + dropped, 5u + static_cast<uint64_t>(sent));
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_THAT(text, ::testing::EndsWith("kept " + std::to_string(sent - 1) + "\n"));
  EXPECT_THAT(stderr_text, ::testing::StartsWith("FileLogWriter(\"" + path +
                                                 "\"): write " + path +
                                                 ": No space left on device\n"));
  EXPECT_THAT(stderr_text, ::testing::HasSubstr("writing again; " + std::to_string(dropped) +
                                                " records were lost\n"));
}

// A rotated name too long for the file system: the rename fails, the report
// ends in an empty line, the finished file keeps its trailer, and the worker
// stops without blocking anyone.
TEST(FileLogWriterTest, RenameFailureReportsOnceAndStops) {
  TempDir dir;
  const std::string path = dir.File(std::string(240, 'x'));  // + ".YYYYMMDD-HH:MM:SS.oldlog" > 255
  auto w = Open(path, true);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M").SetRotateLines(1).SetHeadFoot("H", "T");
  ::testing::internal::CaptureStderr();
  for (const char* m : {"a", "b", "c"}) w->LogWrite(Rec(m));
  w->Rotate();
  Finish(w);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("FileLogWriter\\(\"" + path + "\"\\): Rotate: rename " + path + " " + path +
                           "\\.[0-9]{8}-[0-9:]{8}\\.oldlog: File name too long\n\n"));
  EXPECT_EQ(dir.Read(std::string(240, 'x')), "H\na\nT\n");
}

TEST(FileLogWriterTest, RotateAfterCloseReturns) {
  TempDir dir;
  auto w = Open(dir.File("app.log"), true);
  ASSERT_NE(w, nullptr);
  w->Close();
  w->Rotate();
  w->LogWrite(Rec("late"));
  w.reset();
  EXPECT_EQ(dir.Read("app.log"), "");
  EXPECT_TRUE(OldLogs(dir).empty());
}

// Records offered while Close runs are written whole or dropped; Close
// returns, and nothing is written after it.
TEST(FileLogWriterTest, LogWriteRacingClose) {
  TempDir dir;
  auto w = Open(dir.File("app.log"), false);
  ASSERT_NE(w, nullptr);
  w->SetFormat("%M");
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; go.load() || i < 3000; ++i) w->LogWrite(Rec("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  while (dir.Read("app.log").size() < 100) std::this_thread::yield();
  w->Close();
  const std::string at_close = dir.Read("app.log");
  go = false;
  for (auto& t : threads) t.join();
  w->LogWrite(Rec("after"));
  w.reset();
  const std::string content = dir.Read("app.log");
  EXPECT_EQ(content, at_close);
  std::istringstream lines(content);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_THAT(line, MatchesRegex("t[0-3]-[0-9]+"));
  }
  EXPECT_GT(n, 0u);
  EXPECT_EQ(content.back(), '\n');
}

}  // namespace
}  // namespace glyphgate::logging
