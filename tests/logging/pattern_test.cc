#include "logging/pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace glyphgate::logging {
namespace {

constexpr int64_t kNanos = 1000000000;
// 2005-01-07 09:05:03 at UTC+01:00 ("CET"), i.e. 08:05:03 UTC.
constexpr int64_t kSecond = 1105085103;

LogRecord MakeRecord(int64_t unix_nanos, Level level = kInfo, std::string source = "main.f:12",
                     std::string message = "hello") {
  LogRecord r;
  r.level = level;
  r.created = Time{unix_nanos, 3600, "CET"};
  r.source = std::move(source);
  r.message = std::move(message);
  return r;
}

TEST(FormatLogRecordTest, Directives) {
  const LogRecord r = MakeRecord(kSecond * kNanos + 999);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%t", "09:05\n"},
      {"%T", "09:05:03 CET\n"},
      {"%d", "01/07/05\n"},
      {"%D", "2005/01/07\n"},
      {"%L", "INFO\n"},
      {"%S", "main.f:12\n"},
      {"%M", "hello\n"},
      {"[%D %T] [%L] (%S) %M", "[2005/01/07 09:05:03 CET] [INFO] (main.f:12) hello\n"},
      {"plain text", "plain text\n"},
      // Bytes after '%' that are no directive are dropped with it.
      {"a%sb", "ab\n"},
      {"a% b", "ab\n"},
      {"%x%M%z", "hello\n"},
      {"%m %l %s", "  \n"},
      // A doubled '%' acts as one; a trailing '%' writes nothing.
      {"%%M", "hello\n"},
      {"100%%", "100\n"},
      {"end%", "end\n"},
      {"%", "\n"},
      {"%Mx%Ly", "helloxINFOy\n"},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_EQ(FormatLogRecord(pattern, &r), want) << pattern;
  }
}

TEST(FormatLogRecordTest, AbsentRecordAndEmptyPattern) {
  const LogRecord r = MakeRecord(kSecond * kNanos);
  EXPECT_EQ(FormatLogRecord("[%D] %M", static_cast<const LogRecord*>(nullptr)), "<nil>");
  EXPECT_EQ(FormatLogRecord("", static_cast<const LogRecord*>(nullptr)), "<nil>");
  EXPECT_EQ(FormatLogRecord("%M", RecordPtr()), "<nil>");
  EXPECT_EQ(FormatLogRecord("", &r), "");
  EXPECT_EQ(FormatLogRecord("%M", std::make_shared<const LogRecord>(r)), "hello\n");
}

TEST(FormatLogRecordTest, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {kFinest, "FNST\n"}, {kTrace, "TRAC\n"}, {kCritical, "CRIT\n"}, {8, "UNKNOWN\n"}, {-3, "UNKNOWN\n"}};
  for (const auto& [level, want] : cases) {
    const LogRecord r = MakeRecord(kSecond * kNanos, level);
    EXPECT_EQ(FormatLogRecord("%L", &r), want) << level;
  }
  // A header record holds only the time.
  LogRecord header;
  header.created = Time{kSecond * kNanos, 3600, "CET"};
  EXPECT_EQ(FormatLogRecord("<%L|%S|%M|%t>", &header), "<FNST|||09:05>\n");
}

TEST(PatternTest, PiecesComputedOncePerSecond) {
  const LogRecord a = MakeRecord(kSecond * kNanos + 1);
  const LogRecord b = MakeRecord(kSecond * kNanos + kNanos - 1);  // same second
  const LogRecord earlier = MakeRecord((kSecond - 3600 * 24 - 61) * kNanos);
  const Pattern pattern("%d %t %T");

  EXPECT_EQ(pattern.CachedPieces(), nullptr);
  EXPECT_EQ(pattern.Format(&a), "01/07/05 09:05 09:05:03 CET\n");
  auto first = pattern.CachedPieces();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->last_update_seconds, kSecond);
  EXPECT_EQ(pattern.Format(&b), "01/07/05 09:05 09:05:03 CET\n");
  EXPECT_EQ(pattern.CachedPieces(), first) << "same second must reuse the pieces";

  // Each pattern keeps its own pieces.
  const Pattern other("%D %T");
  EXPECT_EQ(other.CachedPieces(), nullptr);
  EXPECT_EQ(other.Format(&b), "2005/01/07 09:05:03 CET\n");
  EXPECT_NE(other.CachedPieces(), first);

  // A record of an earlier second, arriving later, gets its own pieces.
  EXPECT_EQ(pattern.Format(&earlier), "01/06/05 09:04 09:04:02 CET\n");
  auto second = pattern.CachedPieces();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->last_update_seconds, kSecond - 3600 * 24 - 61);
  // The pieces that were replaced are unchanged.
  EXPECT_EQ(first->long_time, "09:05:03 CET");

  // Same second, other zone: the pieces are made for that zone.
  const Pattern time("%T");
  LogRecord utc = MakeRecord(kSecond * kNanos);
  utc.created = Time{kSecond * kNanos, 0, "UTC"};
  EXPECT_EQ(time.Format(&a), "09:05:03 CET\n");
  EXPECT_EQ(time.Format(&utc), "08:05:03 UTC\n");

  // Half a second before and half a second after the epoch are two seconds.
  const Pattern stamp("%D %T");
  LogRecord before_epoch = MakeRecord(0), after_epoch = MakeRecord(0);
  before_epoch.created = Time{-kNanos / 2, 0, "UTC"};
  after_epoch.created = Time{kNanos / 2, 0, "UTC"};
  EXPECT_EQ(stamp.Format(&before_epoch), "1969/12/31 23:59:59 UTC\n");
  EXPECT_EQ(stamp.Format(&after_epoch), "1970/01/01 00:00:00 UTC\n");
}

TEST(PatternTest, FormatsAsTheUncachedFunction) {
  const LogRecord r = MakeRecord(kSecond * kNanos + 999, kWarning);
  for (const char* text : {"[%D %T] [%L] (%S) %M", "%d%t%%x%", "", "plain"}) {
    const Pattern pattern(text);
    EXPECT_EQ(pattern.Format(&r), FormatLogRecord(text, &r)) << text;
    EXPECT_EQ(Pattern(pattern).Format(&r), FormatLogRecord(text, &r)) << text;  // copies too
  }
  EXPECT_EQ(Pattern("%M").Format(RecordPtr()), "<nil>");
}

TEST(PatternTest, ConcurrentCallsSeeWholePieces) {
  // Threads alternate between records of different seconds, so the pieces
  // are replaced constantly; every line must still match its own record.
  const LogRecord a = MakeRecord(kSecond * kNanos);
  const LogRecord b = MakeRecord((kSecond + 3661) * kNanos);
  const Pattern pattern("%D %T %t %d");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool use_a = (i + t) % 2 == 0;
        const std::string got = pattern.Format(use_a ? &a : &b);
        const char* want = use_a ? "2005/01/07 09:05:03 CET 09:05 01/07/05\n"
                                 : "2005/01/07 10:06:04 CET 10:06 01/07/05\n";
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace glyphgate::logging
