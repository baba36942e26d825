/*
 * Tests the Logger front end against a writer that keeps every record it is handed. The checks
 * cover level names and parsing, how each call form builds its message, which calls a filter
 * admits, and what Warn, Error and Critical return. They also cover closing and replacing filters,
 * the dropped-record count, record timestamps and call-site names. Fixture registers one
 * RecordingWriter as filter "rec" at a chosen level; tests add further filters and compare the
 * shared RecordPtr objects each writer received. Copies of a Logger act as handles on the same
 * filter table and count.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"

namespace glyphgate::logging {
namespace {

// Keeps every record it is given.
class RecordingWriter : public LogWriter {
 public:
  // Locked because records may arrive from several threads. The shared pointer itself is kept, so
  // tests can compare record identity across writers.
  void LogWrite(RecordPtr record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::move(record));
  }
  // Counts how often Logger::Close reaches this writer; it is unlocked, and the tests call Close
  // from one thread.
  void Close() override { ++closes_; }

  std::vector<RecordPtr> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  int closes() const { return closes_; }
  // Reports the public dropped field, which tests set by hand to stand for a writer that lost
  // records.
  uint64_t DroppedRecords() const override { return dropped; }

  uint64_t dropped = 0;  // what the writer reports as lost

 private:
  mutable std::mutex mu_;
  std::vector<RecordPtr> records_;
  int closes_ = 0;
};

struct Fixture {
  // Registers the writer as "rec"; records below level never reach it.
  explicit Fixture(Level level) { logger.AddFilter("rec", level, writer); }
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  Logger logger;
};

// The text contains a format verb, so the cases can show that a producer's result is never
// formatted.
std::string Producer42() { return "produced %d"; }

TEST(LevelTest, StringGivesFourLetterNamesAndUnknown) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {kFinest, "FNST"}, {kFine, "FINE"}, {kDebug, "DEBG"},    {kTrace, "TRAC"},
      {kInfo, "INFO"},   {kWarning, "WARN"}, {kError, "EROR"}, {kCritical, "CRIT"},
      {8, "UNKNOWN"},   {-1, "UNKNOWN"},
      {std::numeric_limits<Level>::min(), "UNKNOWN"},
  };
  // 8, -1 and the smallest Level all give UNKNOWN, so both ends of the table are guarded,
  // including the most negative value.
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelString(level), name) << level;
  // Debug is a lower level than Trace.
  EXPECT_LT(kDebug, kTrace);
}

TEST(LevelTest, WordsReadInOneCaseOnly) {
  struct Case {
    std::string word;
    WordCase word_case;
    std::optional<Level> want;
  };
  const std::vector<Case> cases = {
      {"FINEST", WordCase::kUpper, kFinest},    {"finest", WordCase::kLower, kFinest},
      {"TRACE", WordCase::kUpper, kTrace},      {"warning", WordCase::kLower, kWarning},
      {"CRITICAL", WordCase::kUpper, kCritical}, {"critical", WordCase::kLower, kCritical},
      {"debug", WordCase::kUpper, std::nullopt}, {"DEBUG", WordCase::kLower, std::nullopt},
      {"Info", WordCase::kLower, std::nullopt},  {"WARN", WordCase::kUpper, std::nullopt},
      {" INFO", WordCase::kUpper, std::nullopt}, {"INFO ", WordCase::kUpper, std::nullopt},
      {"", WordCase::kUpper, std::nullopt},      {"DEBG", WordCase::kUpper, std::nullopt},
  };
  for (const auto& c : cases) {
    const base::StatusOr<Level> level = LevelFromWord(c.word, c.word_case);
    // The StatusOr is mapped to an optional, so a rejected word compares equal to nullopt. Only
    // whole words in the requested case pass: short names like "WARN", padding, mixed case and ""
    // all fail.
    EXPECT_EQ(level.ok() ? std::optional<Level>(*level) : std::nullopt, c.want) << "'" << c.word << "'";
  }
}

// One row per message-building rule: the call, the level and message of the
// record it must produce, and for Warn/Error/Critical the returned text.
struct MessageCase {
  const char* name;
  std::function<base::Status(Logger&)> call;
  Level level;
  std::string message;
};

TEST(LoggerTest, MessageBuildingRules) {
  // The status text carries a format verb; Error formats it while Info keeps it verbatim.
  const base::Status err = base::Status::Internal("bad %d value");
  // Expected texts for the formatted forms come from base::Format at run time, so the test does
  // not fix how a dangling percent is rendered.
  const std::vector<MessageCase> cases = {
      {"text with args", [](Logger& l) { l.Info("a %d %s", 5, "b"); return base::Status(); },
       kInfo, "a 5 b"},
      {"text without args is verbatim",
       [](Logger& l) { l.Debug("100% sure %d"); return base::Status(); }, kDebug, "100% sure %d"},
      {"lone percent to Info", [](Logger& l) { l.Info("done 100%"); return base::Status(); },
       kInfo, "done 100%"},
      {"lone percent to Warn is formatted", [](Logger& l) { return l.Warn("done 100%"); },
       kWarning, base::Format("done 100%", {})},
      {"error value to Error is formatted", [&](Logger& l) { return l.Error(err); }, kError,
       base::Format("bad %d value", {})},
      {"error value to Info is verbatim", [&](Logger& l) { l.Info(err); return base::Status(); },
       kInfo, "bad %d value"},
      {"number first", [](Logger& l) { l.Info(42, "x", 7); return base::Status(); }, kInfo,
       "42 x 7"},
      {"absent first", [](Logger& l) { l.Trace(nullptr); return base::Status(); }, kTrace, "<nil>"},
      {"null text is absent",
       [](Logger& l) { l.Fine(static_cast<const char*>(nullptr), 3); return base::Status(); }, kFine,
       "<nil> 3"},
      {"success is absent", [](Logger& l) { l.Finest(base::Status()); return base::Status(); },
       kFinest, "<nil>"},
      {"std::string text", [](Logger& l) { l.Info(std::string("s=%s"), "v"); return base::Status(); },
       kInfo, "s=v"},
      {"Critical with args", [](Logger& l) { return l.Critical("c %q", "q"); }, kCritical,
       "c \"q\""},
      {"Warn with a number", [](Logger& l) { return l.Warn(7, 8); }, kWarning, "7 8"},
      {"producer to Info ignores args",
       [](Logger& l) { l.Info(Producer42, 1, 2); return base::Status(); }, kInfo, "produced %d"},
      {"producer to Error is not formatted", [](Logger& l) { return l.Error(Producer42, 1); },
       kError, "produced %d"},
      {"Logf with args", [](Logger& l) { l.Logf(kWarning, "n=%04d", 7); return base::Status(); },
       kWarning, "n=0007"},
      {"Logf without args", [](Logger& l) { l.Logf(kInfo, "50%"); return base::Status(); }, kInfo,
       "50%"},
      {"producer to Fine", [](Logger& l) { l.Fine(Producer42); return base::Status(); }, kFine,
       "produced %d"},
      {"producer to Critical", [](Logger& l) { return l.Critical(Producer42); }, kCritical,
       "produced %d"},
      {"level outside the table", [](Logger& l) { l.Logf(9, "odd"); return base::Status(); }, 9,
       "odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture at kFinest admits every level, so each call must yield exactly one record.
    Fixture f(kFinest);
    base::Status returned = c.call(f.logger);
    auto records = f.writer->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->level, c.level);
    EXPECT_EQ(records[0]->message, c.message);
    // Only Warn, Error and Critical return a non-OK status, and its message must equal the
    // record's; level 9 falls outside the bounds.
    if (c.level >= kWarning && c.level <= kCritical && !returned.ok()) {
      EXPECT_EQ(returned.message(), c.message);
    }
  }
}

TEST(LoggerTest, WarnErrorCriticalReturnTheirMessage) {
  Fixture f(kFinest);
  base::Status w = f.logger.Warn("w %d", 1);
  base::Status e = f.logger.Error(base::Status::Internal("e"));
  // Critical also accepts a lambda as its producer.
  base::Status c = f.logger.Critical([] { return std::string("c"); });
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(w.message(), "w 1");
  EXPECT_EQ(e.message(), "e");
  EXPECT_EQ(c.message(), "c");
}

TEST(LoggerTest, AdmissionAtErrorLevel) {
  Fixture f(kError);
  int produced = 0;
  auto producer = [&] {
    ++produced;
    return std::string("p");
  };
  f.logger.Info("info %d", 1);
  f.logger.Info("info");
  // Warn builds its message for the return value, but at kError the writer never gets it.
  f.logger.Warn("warn");  // built, not admitted
  f.logger.Debug(producer);
  f.logger.Info(producer);
  f.logger.Trace(producer);
  f.logger.Log(kInfo, "s", "m");
  // None of the three producers ran, so a producer is only called when its level is admitted.
  EXPECT_EQ(produced, 0);
  EXPECT_TRUE(f.writer->records().empty());

  base::Status s = f.logger.Error("boom %s", "now");
  f.logger.Log(kCritical, "src", "m");
  (void)f.logger.Error(producer);
  auto records = f.writer->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->message, "boom now");
  EXPECT_EQ(s.message(), "boom now");
  EXPECT_EQ(records[1]->source, "src");
  EXPECT_EQ(records[2]->message, "p");
  EXPECT_EQ(produced, 1);
}

TEST(LoggerTest, ProducerOfWarnIsAlwaysCalledOnce) {
  Fixture f(kCritical);
  int produced = 0;
  // Warn calls its producer even when no filter admits the record, because the text is needed for
  // the returned status.
  base::Status s = f.logger.Warn([&] {
    ++produced;
    return std::string("made");
  });
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(s.message(), "made");
  EXPECT_TRUE(f.writer->records().empty());

  // A logger with no filters still runs the producer and returns its text.
  Logger empty;
  EXPECT_EQ(empty.Critical([&] {
    ++produced;
    return std::string("again");
  }).message(), "again");
  EXPECT_EQ(produced, 2);
}

TEST(LoggerTest, CloseClosesEachWriterOnceAndEmptiesTheTable) {
  Fixture f(kFinest);
  auto other = std::make_shared<RecordingWriter>();
  f.logger.AddFilter("other", kInfo, other);
  // Closing the copy closes the writers and empties the table seen through f.logger too.
  Logger copy = f.logger;  // a handle on the same table
  copy.Close();
  EXPECT_EQ(f.writer->closes(), 1);
  EXPECT_EQ(other->closes(), 1);
  EXPECT_EQ(f.logger.size(), 0u);

  f.logger.Info("dropped");
  f.logger.Log(kCritical, "s", "dropped");
  // After Close, the returning forms still give their message, though nothing is written.
  EXPECT_EQ(f.logger.Warn("w").message(), "w");
  EXPECT_EQ(f.logger.Error("e %d", 2).message(), "e 2");
  EXPECT_EQ(f.logger.Critical(3).message(), "3");
  EXPECT_TRUE(f.writer->records().empty());
  EXPECT_TRUE(other->records().empty());

  // An empty logger can be filled again.
  auto fresh = std::make_shared<RecordingWriter>();
  // AddFilter returns the logger, so a call can be chained onto it.
  f.logger.AddFilter("rec", kFinest, fresh).Info("back");
  EXPECT_EQ(fresh->records().size(), 1u);
}

TEST(LoggerTest, AddFilterReplacesWithoutClosing) {
  Fixture f(kFinest);
  auto second = std::make_shared<RecordingWriter>();
  // The same name replaces both writer and level; the old writer is not closed and receives
  // nothing more.
  f.logger.AddFilter("rec", kInfo, second);
  EXPECT_EQ(f.logger.size(), 1u);
  ASSERT_NE(f.logger.Find("rec"), nullptr);
  EXPECT_EQ(f.logger.Find("rec")->level, kInfo);
  EXPECT_EQ(f.logger.Find("none"), nullptr);
  f.logger.Info("after");
  f.logger.Debug("below the new level");
  EXPECT_EQ(f.writer->closes(), 0);
  EXPECT_TRUE(f.writer->records().empty());
  ASSERT_EQ(second->records().size(), 1u);
  EXPECT_EQ(second->records()[0]->message, "after");
}

// The metric behind the count must never go down: a writer taken out of the
// table (replaced, closed) keeps what it lost in the logger's count, and
// another logger counts only its own writers.
TEST(LoggerTest, DroppedRecordsOutliveTheWritersThatDroppedThem) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  a->dropped = 3;
  b->dropped = 5;
  Logger logger;
  logger.AddFilter("a", kInfo, a).AddFilter("b", kInfo, b);
  const Logger copy = logger;
  Logger other;
  other.AddFilter("a", kInfo, std::make_shared<RecordingWriter>());
  // 3 from a plus 5 from b.
  EXPECT_EQ(logger.DroppedRecords(), 8u);

  // Re-adding the same writer does not count its 3 twice.
  logger.AddFilter("a", kInfo, a);  // the same writer again: counted once
  EXPECT_EQ(logger.DroppedRecords(), 8u);
  logger.AddFilter("a", kInfo, std::make_shared<RecordingWriter>());
  b->dropped = 6;
  // a's 3 stay after it is replaced, b now reports 6, and the fresh writer 0: 3 + 6 = 9.
  EXPECT_EQ(logger.DroppedRecords(), 9u);
  logger.Close();
  // Close removes the writers but keeps the count they reached.
  EXPECT_EQ(logger.DroppedRecords(), 9u);
  EXPECT_EQ(copy.DroppedRecords(), 9u);  // copies share the count
  EXPECT_EQ(other.DroppedRecords(), 0u);
}

TEST(LoggerTest, AdmittingFiltersShareOneRecord) {
  Fixture f(kDebug);
  auto b = std::make_shared<RecordingWriter>();
  auto high = std::make_shared<RecordingWriter>();
  f.logger.AddFilter("b", kInfo, b).AddFilter("high", kError, high);
  f.logger.Warn("shared");
  ASSERT_EQ(f.writer->records().size(), 1u);
  ASSERT_EQ(b->records().size(), 1u);
  // Both admitting filters get the same record object, not a copy each.
  EXPECT_EQ(f.writer->records()[0].get(), b->records()[0].get());
  EXPECT_TRUE(high->records().empty());
}

TEST(LoggerTest, RecordCarriesLocalTimeTakenDuringTheCall) {
  Fixture f(kFinest);
  const Time before = Time::Now();
  f.logger.Info("t");
  f.logger.Log(kInfo, "s", "m");
  const Time after = Time::Now();
  for (const RecordPtr& r : f.writer->records()) {
    EXPECT_LE(before.unix_nanos, r->created.unix_nanos);
    EXPECT_GE(after.unix_nanos, r->created.unix_nanos);
    const Time local = Time::Local(r->created.unix_nanos);
    // The record's offset and zone match what Time::Local gives for the same instant, so records
    // carry local time.
    EXPECT_EQ(r->created.utc_offset, local.utc_offset);
    EXPECT_EQ(r->created.zone, local.zone);
  }
}

TEST(TimeTest, CalendarIsInTheTimesOwnZone) {
  // 2005-01-07 08:05:03 UTC seen at UTC+01:00.
  const Time t{1105085103LL * 1000000000 + 5, 3600, "CET"};
  // Adding 3600 s to 08:05:03 gives 09:05:03 on the same day; the extra 5 ns do not change the
  // second.
  const std::tm tm = t.Calendar();
  EXPECT_EQ(tm.tm_year + 1900, 2005);
  EXPECT_EQ(tm.tm_mon + 1, 1);
  EXPECT_EQ(tm.tm_mday, 7);
  EXPECT_EQ(tm.tm_hour, 9);
  EXPECT_EQ(tm.tm_min, 5);
  EXPECT_EQ(tm.tm_sec, 3);
  EXPECT_EQ(tm.tm_gmtoff, 3600);
  EXPECT_STREQ(tm.tm_zone, "CET");
  EXPECT_EQ(t.UnixSeconds(), 1105085103);
}

// Call sites of a few kinds of functions.
namespace sites {
// The line is taken with __LINE__ on the same line as source_location::current(), so the expected
// value does not depend on where the function sits.
struct Site {
  std::source_location loc;
  int line;
};
Site Free() { return {std::source_location::current(), __LINE__}; }
struct Widget {
  Site Method() const { return {std::source_location::current(), __LINE__}; }
  Site operator()(int) { return {std::source_location::current(), __LINE__}; }
};
template <class T>
Site Templated(T) { return {std::source_location::current(), __LINE__}; }
Site InLambda() {
  auto f = [](int) -> Site { return {std::source_location::current(), __LINE__}; };
  return f(1);
}
}  // namespace sites

TEST(CallSiteTest, QualifiedNameAndLine) {
  using sites::Site;
  // Expected names show the unnamed namespace as {anonymous}, drop parameter lists and template
  // arguments, and name a lambda <lambda> under its enclosing function.
  const std::vector<std::pair<Site, std::string>> cases = {
      {sites::Free(), "glyphgate::logging::{anonymous}::sites::Free"},
      {sites::Widget().Method(), "glyphgate::logging::{anonymous}::sites::Widget::Method"},
      {sites::Widget()(1), "glyphgate::logging::{anonymous}::sites::Widget::operator()"},
      {sites::Templated(2.5), "glyphgate::logging::{anonymous}::sites::Templated"},
      {sites::InLambda(), "glyphgate::logging::{anonymous}::sites::InLambda::<lambda>"},
  };
  for (const auto& [site, name] : cases) {
    EXPECT_EQ(CallSite(site.loc), name + ":" + std::to_string(site.line));
  }
}

TEST(CallSiteTest, SourceIsTheCallerOfTheLevelOperation) {
  Fixture f(kFinest);
  // Each call sits on its own line, so record i must carry line + i. This proves that every call
  // form records its caller, not a line inside Logger.
  const int line = __LINE__ + 1;
  f.logger.Info("a");
  f.logger.Error("b %d", 1);
  f.logger.Warn(Producer42);
  f.logger.Info(Producer42);
  f.logger.Logf(kInfo, "c");
  f.logger.Info(5, 6);
  // The enclosing function of a TEST body is the generated class's TestBody.
  const std::string fn = "glyphgate::logging::{anonymous}::CallSiteTest_SourceIsTheCallerOfTheLevelOperation_Test::TestBody";
  auto records = f.writer->records();
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->source, fn + ":" + std::to_string(line + static_cast<int>(i)));
  }
}

}  // namespace
}  // namespace glyphgate::logging
