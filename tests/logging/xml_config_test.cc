/*
 * Tests XML logging configuration in two ways: by running the glyphgate-logcheck program in a
 * child process and checking its standard error, exit status, the files it leaves in a temporary
 * directory and the UDP datagrams it sends, and by calling the library directly
 * (Logger::LoadConfiguration, the per-type writer builders, StrToNumSuffix and
 * DecodeXmlLoggerConfig). Small string helpers build the configuration XML without escaping, so
 * malformed values reach the parser as written. In the table test, every case gets a fresh
 * TempDir, and the cases share one UdpCollector. The logcheck argument N sets how many records are
 * written at each of the eight levels, as the counts in the sample test show.
 */
#include "logging/xml_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "logging/console.h"
#include "logging/file_writer.h"
#include "tests/fixtures/temp_dir.h"

namespace glyphgate::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::TempDir;

// status stays -1 unless the child exited normally, so a failed fork, a failed wait or a death by
// signal never matches an expected exit code.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs glyphgate-logcheck with `args` in `dir` as its working directory.
Outcome RunLogcheck(const TempDir& dir, std::vector<std::string> args) {
  // GLYPHGATE_BUILD_DIR is a string literal macro, joined to the suffix at compile time.
  const std::string binary = GLYPHGATE_BUILD_DIR "/glyphgate-logcheck";
  // The capture files are created inside the test directory and removed afterwards, so later
  // checks on that directory see only what the program wrote.
  const std::string out = dir.File(".stdout"), err = dir.File(".stderr");
  // The program path becomes argv[0], as execv expects.
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must not change until execv has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // In the child, each setup step can fail; exiting with 127 keeps a half-set-up child from
  // running on as a copy of the test.
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The capture files are opened before chdir, so their paths are resolved from the test's own
    // working directory, not from dir.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.path().c_str()) != 0) _exit(127);
    ::execv(binary.c_str(), argv.data());
    // Reached only when execv itself fails.
    _exit(127);
  }
  Outcome run;
  int wstatus = 0;
  // Output is read below even when the wait fails, so a failure report still shows what the
  // program printed.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = testing::ReadFile(out);
  run.err = testing::ReadFile(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return run;
}

// Values are pasted in verbatim, so " DEBUG" or an empty enabled reach the loader as written; e.g.
// Filter("true","t","console","INFO") gives <filter
// enabled="true"><tag>t</tag><type>console</type><level>INFO</level></filter>.
std::string Filter(const std::string& enabled, const std::string& tag, const std::string& type,
                   const std::string& level, const std::string& props = "") {
  return "<filter enabled=\"" + enabled + "\"><tag>" + tag + "</tag><type>" + type + "</type><level>" + level +
         "</level>" + props + "</filter>";
}
std::string Prop(const std::string& name, const std::string& value) {
  return "<property name=\"" + name + "\">" + value + "</property>";
}
std::string Config(const std::string& filters) { return "<logging>\n" + filters + "\n</logging>\n"; }

// Counts newline bytes, so a final line without a newline is not counted.
size_t Lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n'); }

// A UDP socket on 127.0.0.1; Datagram gives up after a while instead of hanging.
class UdpCollector {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
  // port_.
  UdpCollector() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The 30-second receive timeout makes Datagram return "<no datagram>" instead of blocking the
    // test forever.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpCollector() { ::close(fd_); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string Datagram() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<no datagram>" : std::string(buf, n);
  }

 private:
  int fd_;
  int port_ = 0;
};

const char* const kErr = "LoadConfiguration: Error: ";

// check, when set, runs after the common comparisons of standard error and exit status, for
// case-specific looks at the directory or the output.
struct LogcheckCase {
  std::string name;
  std::string config;                     // written to conf.xml
  std::vector<std::string> args;          // after the program name
  std::string err;                        // expected standard error, exactly
  int status;
  std::function<void(const TempDir&, const Outcome&)> check = nullptr;
};

// refused names a port the test expects nothing to listen on, so a TCP connect to it is refused.
TEST(LoadConfigurationTest, ThroughLogcheck) {
  UdpCollector udp;
  const std::string refused = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string console = Filter("true", "stdout", "console", "FINEST");
  const std::vector<LogcheckCase> cases = {
      {"missing attribute and children: five lines", Config("<filter></filter>"), {"conf.xml"},
       std::string(kErr) + "Required attribute enabled for filter missing in conf.xml\n" + kErr +
           "Required child <tag> for filter missing in conf.xml\n" + kErr +
           "Required child <type> for filter missing in conf.xml\n" + kErr +
           "Required child <level> for filter missing in conf.xml\n" + kErr +
           "Required child <level> for filter has unknown value in conf.xml: \n",
       1},
      {"level with a leading blank", Config(Filter("true", "t", "console", " DEBUG")), {"conf.xml"},
       std::string(kErr) + "Required child <level> for filter has unknown value in conf.xml:  DEBUG\n", 1},
      {"level in lower case", Config(Filter("true", "t", "console", "debug")), {"conf.xml"},
       std::string(kErr) + "Required child <level> for filter has unknown value in conf.xml: debug\n", 1},
      {"type File", Config(Filter("true", "t", "File", "INFO")), {"conf.xml"},
       std::string(kErr) + "Could not load XML configuration in conf.xml: unknown filter type \"File\"\n", 1},
      {"disabled file filter without filename", Config(Filter("false", "t", "file", "INFO")), {"conf.xml"},
       std::string(kErr) + "Required property \"filename\" for file filter missing in conf.xml\n", 1},
      {"disabled file filter with filename opens no file",
       Config(Filter("false", "t", "file", "INFO", Prop("filename", "off.log"))), {"conf.xml"}, "", 0,
       [](const TempDir& d, const Outcome&) { EXPECT_NE(::access(d.File("off.log").c_str(), F_OK), 0); }},
      {"socket filter without endpoint", Config(Filter("true", "t", "socket", "INFO")), {"conf.xml"},
       std::string(kErr) + "Required property \"endpoint\" for socket filter missing in conf.xml\n", 1},
      {"xml filter with a blank filename", Config(Filter("true", "t", "xml", "INFO", Prop("filename", " \n "))),
       {"conf.xml"}, std::string(kErr) + "Required property \"filename\" for xml filter missing in conf.xml\n", 1},
      {"maxsize with blanks and line breaks",
       Config(Filter("true", "f", "file", "FINEST",
                     Prop("filename", "app.log") + Prop("rotate", "true") + Prop("format", "%M") +
                         Prop("maxsize", " \n  1K \r\n "))),
       {"conf.xml", "20"}, "", 0,
       [](const TempDir& d, const Outcome&) {
         // With N=20, 160 short %M records are written through a 1K size limit; the blanks and
         // line breaks around "1K" must be trimmed for rotation to happen at all.
         auto logs = ListLogs(d.path().string(), ".oldlog");
         ASSERT_TRUE(logs.ok()) << logs.status().message();
         ASSERT_GE(logs->size(), 3u);
         for (const auto& name : *logs) {
           size_t size = d.Read(name).size();
           // Each rotated file stopped growing once it reached 1024 bytes, and one logcheck line
           // is under 64 bytes, so every file lies in [1024, 1088).
           EXPECT_GE(size, 1024u) << name;  // rotated once 1024 bytes were reached
           EXPECT_LT(size, 1024u + 64) << name;
         }
       }},
      {"console filter with format: one warning, console made", Config(Filter("true", "c", "console", "INFO",
                                                                              Prop("format", "%M"))),
       {"conf.xml"}, "LoadConfiguration: Warning: Unknown property \"format\" for console filter in conf.xml\n", 0,
       [](const TempDir&, const Outcome& r) {
         // The console filter is at INFO, so with N=1 it gets INFO, WARN, EROR and CRIT; the
         // unknown format property only warns.
         EXPECT_EQ(Lines(r.out), 4u);  // INFO, WARN, EROR, CRIT
         EXPECT_THAT(r.out, ::testing::HasSubstr("] [CRIT] logcheck record 1 of 1 at level CRIT\n"));
       }},
      {"same tag twice: the later filter wins",
       Config(Filter("true", "log", "file", "INFO", Prop("filename", "a.log")) +
              Filter("true", "log", "file", "INFO", Prop("filename", "b.log"))),
       {"conf.xml"}, "", 0,
       [](const TempDir& d, const Outcome&) {
         // a.log exists but is empty: the first filter's file was opened, but the later filter
         // with the same tag took the records.
         EXPECT_EQ(d.Read("a.log"), "");
         EXPECT_EQ(Lines(d.Read("b.log")), 4u);
       }},
      {"enabled False and 0 both enable",
       Config(Filter("False", "a", "file", "ERROR", Prop("filename", "a.log")) +
              Filter("0", "b", "file", "ERROR", Prop("filename", "b.log"))),
       {"conf.xml"}, "", 0,
       [](const TempDir& d, const Outcome&) {
         // An ERROR filter with N=1 gets ERROR and CRITICAL, two lines, so both "False" and "0"
         // left the filter enabled.
         EXPECT_EQ(Lines(d.Read("a.log")), 2u);
         EXPECT_EQ(Lines(d.Read("b.log")), 2u);
       }},
      {"unknown file property: a warning, the writer is made",
       Config(Filter("true", "f", "file", "CRITICAL", Prop("filename", "a.log") + Prop("colour", "red"))),
       {"conf.xml"}, "LoadConfiguration: Warning: Unknown property \"colour\" for file filter in conf.xml\n", 0,
       [](const TempDir& d, const Outcome&) {
         EXPECT_THAT(d.Read("a.log"), MatchesRegex(R"(\[[0-9/]{10} [0-9:]{8} \S+\] \[CRIT\] \(main:[0-9]+\) )"
                                                   "logcheck record 1 of 1 at level CRIT\n"));
       }},
      {"socket filter without protocol uses udp",
       Config(Filter("true", "s", "socket", "WARNING", Prop("endpoint", udp.endpoint()))), {"conf.xml"}, "", 0,
       [&udp](const TempDir&, const Outcome&) {
         // One datagram per level from WARNING to CRITICAL, read in level order, because the
         // writer sends one datagram per record.
         for (int level = kWarning; level <= kCritical; ++level) {
           EXPECT_THAT(udp.Datagram(),
                       MatchesRegex("\\{\"Level\":" + std::to_string(level) +
                                    ",\"Created\":\"[^\"]+\",\"Source\":\"main:[0-9]+\",\"Message\":\"logcheck "
                                    "record 1 of 1 at level [A-Z]{4}\"\\}"));
         }
       }},
      {"tcp connection refused ends the process",
       Config(console + Filter("true", "s", "socket", "INFO", Prop("endpoint", refused) + Prop("protocol", "tcp"))),
       {"conf.xml"},
       "NewSocketLogWriter(\"" + refused + "\"): dial tcp " + refused + ": connect: Connection refused\n", 1,
       [](const TempDir&, const Outcome& r) { EXPECT_EQ(r.out, ""); }},
      {"unopenable log file ends the process",
       Config(Filter("true", "f", "file", "INFO", Prop("filename", "missing/x.log"))), {"conf.xml"},
       "FileLogWriter(\"missing/x.log\"): open missing/x.log: No such file or directory\n", 1},
      {"an error after a good filter: its file was opened all the same",
       Config(Filter("true", "a", "xml", "INFO", Prop("filename", "a.xml")) + Filter("true", "b", "bogus", "INFO")),
       {"conf.xml"},
       std::string(kErr) + "Could not load XML configuration in conf.xml: unknown filter type \"bogus\"\n", 1,
       [](const TempDir& d, const Outcome&) { EXPECT_THAT(d.Read("a.xml"), MatchesRegex("<log created=\"[^\"]+\">\n")); }},
      {"missing configuration file", "", {"nope.xml"},
       std::string(kErr) + "Could not open \"nope.xml\" for reading: open nope.xml: No such file or directory\n", 1},
      {"a directory cannot be read", "", {"."},
       std::string(kErr) + "Could not read \".\": read .: Is a directory\n", 1},
      {"usage", "", {}, "usage: glyphgate-logcheck FILE.xml [N]\n", 2},
  };
  // SCOPED_TRACE tags each failure with the case name; the configuration is written only when
  // non-empty, so the missing-file and usage cases run in an empty directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) dir.Write("conf.xml", c.config);
    Outcome run = RunLogcheck(dir, c.args);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    if (c.check) c.check(dir, run);
  }
}

// The unclosed <filter> makes the document unparsable; the line number in the message is matched
// loosely.
TEST(LoadConfigurationTest, UnparsableFile) {
  TempDir dir;
  dir.Write("conf.xml", "<logging>\n<filter enabled=\"true\">\n</logging>\n");
  Outcome run = RunLogcheck(dir, {"conf.xml"});
  EXPECT_THAT(run.err, MatchesRegex("LoadConfiguration: Error: Could not parse XML configuration in "
                                    "\"conf.xml\": XML syntax error on line [0-9]+: .+\n"));
  EXPECT_EQ(run.status, 1);
}

// The sample in deploy/ with its collector port pointed at the test's own.
TEST(LoadConfigurationTest, SampleWritesToEveryWriter) {
  UdpCollector udp;
  std::string sample = testing::ReadFile(GLYPHGATE_SOURCE_DIR "/deploy/logging.xml");
  // Asserted first so that the replacement loop below cannot silently do nothing.
  ASSERT_NE(sample.find("127.0.0.1:5140"), std::string::npos);
  for (size_t at; (at = sample.find("127.0.0.1:5140")) != std::string::npos;) {
    sample.replace(at, 14, udp.endpoint());
  }
  TempDir dir;
  dir.Write("logging.xml", sample);
  // N=2 over eight levels writes 16 records in all.
  Outcome run = RunLogcheck(dir, {"logging.xml", "2"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // INFO and above is four levels, two records each: 8 lines.
  EXPECT_EQ(Lines(run.out), 8u);                        // INFO and above
  EXPECT_EQ(Lines(dir.Read("logcheck.log")), 6u);       // 16 records, 10 per file
  auto logs = ListLogs(dir.path().string(), ".oldlog");
  ASSERT_TRUE(logs.ok()) << logs.status().message();
  // 16 records at 10 per file leave one rotated file of 10 and a current file of 6.
  EXPECT_EQ(logs->size(), 1u);
  // WARNING and above is three levels times two records, 6 records of 5 lines each, plus 2 lines
  // outside the records.
  EXPECT_EQ(Lines(dir.Read("logcheck-xml.log")), 2u + 6u * 5u);  // WARNING and above
  // DEBUG and above is six levels times two records, 12 datagrams with levels 2 to 7.
  for (int i = 0; i < 12; ++i) {                        // DEBUG and above
    EXPECT_THAT(udp.Datagram(), MatchesRegex("\\{\"Level\":[2-7],.*\\}"));
  }
}

// The library prints nothing and ends nothing: the warnings and the error
// come back, and the filters stored before the faulty one stay, running.
TEST(LoadConfigurationTest, ReturnsTheErrorAndKeepsEarlierFilters) {
  TempDir dir;
  dir.Write("conf.xml", Config(Filter("true", "first", "file", "INFO",
                                      Prop("filename", dir.File("first.log")) + Prop("format", "%M")) +
                               Filter("true", "second", "console", "INFO", Prop("colour", "red")) +
                               Filter("true", "third", "xml", "LOUD", Prop("filename", dir.File("x.log")))));
  // A filter added before loading, to show that loading first removes existing filters.
  Logger logger;
  logger.AddFilter("old", kInfo, NewConsoleLogWriter());
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStderr();
  base::Status loaded = logger.LoadConfiguration(dir.File("conf.xml"), &warnings);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The returned message carries no trailing newline, unlike the lines logcheck prints.
  EXPECT_EQ(loaded.message(), std::string(kErr) + "Required child <level> for filter has unknown value in " +
                                  dir.File("conf.xml") + ": LOUD");
  EXPECT_THAT(warnings, ElementsAre("LoadConfiguration: Warning: Unknown property \"colour\" for console "
                                    "filter in " + dir.File("conf.xml")));
  EXPECT_EQ(logger.Find("old"), nullptr);  // closed before the file was read
  ASSERT_NE(logger.Find("first"), nullptr);
  ASSERT_NE(logger.Find("second"), nullptr);
  // The third filter failed its level check and was not stored; only the two before it remain.
  EXPECT_EQ(logger.size(), 2u);
  // The level is rejected before the xml writer is built, so x.log is never created.
  EXPECT_NE(::access(dir.File("x.log").c_str(), F_OK), 0);
  logger.Info("still logging");
  logger.Close();
  // first.log uses format %M, so the line after loading holds just the message; Close flushes it
  // before the read.
  EXPECT_EQ(dir.Read("first.log"), "still logging\n");
}

// Judging by the table: an optional sign, decimal digits and at most one K, M or G (either case)
// multiplied by mult once, twice or three times; blanks, other characters, an empty string or
// overflow give 0. E.g. "2M" with 1024 is 2×1024×1024 = 2097152, and "9223372036854775807K"
// overflows to 0.
TEST(StrToNumSuffixTest, Table) {
  const int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    int64_t mult, want;
  };
  const std::vector<Case> cases = {
      {"10K", 1024, 10240},      {"2M", 1024, 2097152},  {"1g", 1024, 1073741824}, {"8G", 1024, 8589934592},
      {"5k", 1000, 5000},        {"10M", 1024, 10485760}, {"K", 1024, 0},           {"1.5M", 1024, 0},
      {"", 1024, 0},             {"-3k", 1000, -3000},   {"+7", 1000, 7},          {"007", 1, 7},
      {"12 ", 1, 0},             {" 12", 1, 0},          {"1_000", 1, 0},          {"--1", 1, 0},
      {"+-1", 1, 0},             {"0x10", 1, 0},         {"7KB", 1024, 0},         {"5", 1024, 5},
      {"9223372036854775807", 1, kMax},  {"-9223372036854775808", 1, kMin},
      {"9223372036854775808", 1, 0},     {"99999999999999999999999", 1, 0},
      {"9223372036854775807K", 1024, 0}, {"9007199254740992G", 1024, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToNumSuffix(c.in, c.mult), c.want) << c.in;
}

std::shared_ptr<FileLogWriter> AsFile(const BuiltWriter& b) {
  EXPECT_TRUE(b.ok()) << b.status().message();
  // dynamic_pointer_cast gives nullptr both for a disabled (null) writer and for a writer of
  // another type.
  return b.ok() ? std::dynamic_pointer_cast<FileLogWriter>(*b) : nullptr;
}

TEST(BuildersTest, FileProperties) {
  TempDir dir;
  // filename and maxsize lose surrounding blanks and line breaks; an empty daily and the value
  // "False" both turn their option on.
  const std::vector<XmlProperty> props = {
      {"filename", " \n" + dir.File("a.log") + " \r\n"},
      {"maxsize", "  \n 10M \n  "},
      {"daily", ""},
      {"rotate", "False"},
      {"maxlines", "1"},
      {"maxlines", "2k"},  // a later property overrides
      {"format", "\t%M "},  // tabs are kept
  };
  std::vector<std::string> warnings;
  // "c.xml" names the configuration only in messages; true marks the filter enabled.
  auto w = AsFile(XmlToFileLogWriter("c.xml", props, true, &warnings));
  EXPECT_TRUE(warnings.empty());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->filename(), dir.File("a.log"));
  // maxsize scales by 1024: 10M is 10×1024×1024 = 10485760.
  EXPECT_EQ(w->maxsize(), 10485760);
  EXPECT_TRUE(w->daily());
  EXPECT_TRUE(w->rotate());
  // The later maxlines wins and scales by 1000: 2k is 2000.
  EXPECT_EQ(w->maxlines(), 2000);
  // Only the trailing blank is trimmed from the format; the leading tab stays.
  EXPECT_EQ(w->format(), "\t%M");
}

TEST(BuildersTest, FileDefaults) {
  TempDir dir;
  // A null warnings pointer is accepted; the lower-case "false" turns rotate off.
  auto w = AsFile(
      XmlToFileLogWriter("c.xml", {{"filename", dir.File("a.log")}, {"rotate", "false"}}, true, nullptr));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->format(), "[%D %T] [%L] (%S) %M");
  EXPECT_EQ(w->maxsize(), 0);
  EXPECT_EQ(w->maxlines(), 0);
  EXPECT_FALSE(w->daily());
  EXPECT_FALSE(w->rotate());
}

TEST(BuildersTest, XMLMaxRecordsIsItsLineLimit) {
  TempDir dir;
  std::vector<std::string> warnings;
  ::testing::internal::CaptureStderr();
  // For xml filters maxrecords becomes the line limit; maxlines and format are unknown there and
  // only warn.
  auto w = AsFile(XmlToXmlLogWriter(
      "c.xml", {{"filename", dir.File("a.xml")}, {"maxrecords", "3"}, {"maxlines", "9"}, {"format", "%M"}},
      true, &warnings));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string warning = "LoadConfiguration: Warning: Unknown property ";
  // Warnings come back in property order and nothing is printed to standard error.
  EXPECT_THAT(warnings, ElementsAre(warning + "\"maxlines\" for xml filter in c.xml",
                                    warning + "\"format\" for xml filter in c.xml"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->maxlines(), 3);
  // The format is fixed to the XML record format whatever the properties say.
  EXPECT_EQ(w->format(), kXMLRecordFormat);
}

TEST(BuildersTest, DisabledFiltersCreateNothing) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  // Both builders share one signature, so they can be looped over as function pointers.
  for (auto build : {XmlToFileLogWriter, XmlToXmlLogWriter}) {
    // A disabled filter gives an ok status holding a null writer.
    BuiltWriter b = build("c.xml", {{"filename", path}}, false, nullptr);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, nullptr);
  }
  BuiltWriter s =
      XmlToSocketLogWriter("c.xml", {{"endpoint", "127.0.0.1:1"}, {"protocol", "tcp"}}, false, nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, nullptr);
  BuiltWriter c = XmlToConsoleLogWriter("c.xml", {}, false, nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, nullptr);
  // No disabled builder created the file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(DecodeTest, FieldsAsTheyStand) {
  // Covers decoding rules: surrounding blanks kept, unknown elements and attributes ignored, CDATA
  // and entities decoded, a child element inside level dropped, a nameless property kept, and
  // filters nested deeper than one level not collected.
  auto config = DecodeXmlLoggerConfig(
      "<anything><other/><filter enabled=\" true\" extra=\"x\"><tag> t </tag><level>INFO<b>x</b></level>"
      "<type><![CDATA[file]]></type><property name=\"filename\">a&amp;b</property><property>v</property>"
      "</filter><nested><filter enabled=\"true\"/></nested><filter/></anything>");
  ASSERT_TRUE(config.ok()) << config.status().message();
  // The first filter and the trailing empty <filter/>; the nested one is skipped.
  ASSERT_EQ(config->filters.size(), 2u);
  const XmlFilter& f = config->filters[0];
  EXPECT_EQ(f.enabled, " true");
  EXPECT_EQ(f.tag, " t ");
  EXPECT_EQ(f.level, "INFO");
  EXPECT_EQ(f.type, "file");
  ASSERT_EQ(f.properties.size(), 2u);
  EXPECT_EQ(f.properties[0].name, "filename");
  EXPECT_EQ(f.properties[0].value, "a&b");
  EXPECT_EQ(f.properties[1].name, "");
  const XmlFilter& empty = config->filters[1];
  // An empty <filter/> decodes to all-empty fields rather than failing.
  EXPECT_EQ(empty.enabled + empty.tag + empty.level + empty.type, "");
}

}  // namespace
}  // namespace glyphgate::logging
