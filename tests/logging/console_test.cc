/*
 * Tests the console log writer through a capturing sink that records each Write and can stall
 * writes on demand, then the default logger built on top of it. A background worker hands queued
 * records to the sink, one Write per line. Hold, Release and WaitEntered let a test freeze that
 * worker inside a Write, so it can watch how Close, LogWrite and a full queue behave while the
 * sink is backed up. The checks cover line layout, draining on Close and on destruction, dropping
 * after Close, and drop counting with a small queue.
 */
#include "logging/console.h"

#include "tests/fixtures/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glyphgate::logging {
namespace {

// Nanoseconds per second; record times are built as seconds * kNanos plus any sub-second part.
constexpr int64_t kNanos = 1000000000;
// 2019-03-05 14:07:09 UTC.
constexpr int64_t kSecond = 1551794829;

// Records every Write. While held, a Write waits until Release().
class CaptureSink : public base::Sink {
 public:
  // The entry is counted and announced before the wait, so WaitEntered sees a write stuck behind
  // Hold. The text is stored only after the hold lifts, so writes() never shows a stalled write.
  base::Status Write(const void* data, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    // One condition variable serves both WaitEntered callers and stalled writers, so notify_all is
    // needed to be sure both kinds wake.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    writes_.emplace_back(static_cast<const char*>(data), n);
    return base::Status::OK();
  }

  // Hold does not notify; it only stalls writes that check held_ afterwards, so it must come
  // before the records it should stall.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` writes have begun; false if they have not within a
  // minute.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wakeups and also returns at once when n writes had already
    // begun before the call.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // writing.
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<std::string> writes_;
};

// Offset 0 with zone "UTC" makes the printed stamp the UTC calendar time of unix_nanos. The source
// is set so that a layout that printed it would break every expected line.
RecordPtr MakeRecord(std::string message, Level level = kInfo, int64_t unix_nanos = kSecond * kNanos) {
  auto r = std::make_shared<LogRecord>();
  r->level = level;
  r->created = Time{unix_nanos, 0, "UTC"};
  r->source = "not printed:1";
  r->message = std::move(message);
  return r;
}

// Gives the test a moment to let a wrongly unblocked thread run; the
// assertions never depend on how long this takes.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(ConsoleLogWriterTest, LineLayout) {
  auto sink = std::make_shared<CaptureSink>();
  auto w = NewConsoleLogWriter(sink);
  w->LogWrite(MakeRecord("m"));
  // The last nanosecond of the same second still prints :09, so the stamp drops sub-second parts
  // instead of rounding up.
  w->LogWrite(MakeRecord("same second", kWarning, kSecond * kNanos + kNanos - 1));
  w->LogWrite(MakeRecord("next second", kError, (kSecond + 1) * kNanos));
  // Level 8 has no name and prints as UNKNOWN; the embedded newline is kept inside the one Write
  // for this record.
  w->LogWrite(MakeRecord("two\nlines", 8));
  w->LogWrite(MakeRecord("east", kCritical, kSecond * kNanos));
  auto east = std::make_shared<LogRecord>(*MakeRecord("east", kCritical));
  // An offset of 9*3600+1800 = 34200 s moves 14:07:09 to 23:37:09 on the same day, so the stamp
  // follows the record's own offset.
  east->created = Time{kSecond * kNanos, 9 * 3600 + 1800, "ACST"};
  w->LogWrite(east);
  // Half a second before the epoch prints 23:59:59 of the day before, and half a second after
  // prints 00:00:00, so times are floored rather than truncated toward zero.
  w->LogWrite(MakeRecord("before the epoch", kInfo, -kNanos / 2));
  w->LogWrite(MakeRecord("after the epoch", kInfo, kNanos / 2));
  w->Close();
  const std::vector<std::string> want = {
      "[03/05/19 14:07:09] [INFO] m\n",
      "[03/05/19 14:07:09] [WARN] same second\n",
      "[03/05/19 14:07:10] [EROR] next second\n",
      "[03/05/19 14:07:09] [UNKNOWN] two\nlines\n",
      "[03/05/19 14:07:09] [CRIT] east\n",
      "[03/05/19 23:37:09] [CRIT] east\n",
      "[12/31/69 23:59:59] [INFO] before the epoch\n",
      "[01/01/70 00:00:00] [INFO] after the epoch\n",
  };
  EXPECT_EQ(sink->writes(), want);  // one write per line
}

TEST(ConsoleLogWriterTest, CloseDrainsInOrderAndThenDrops) {
  auto sink = std::make_shared<CaptureSink>();
  auto w = NewConsoleLogWriter(sink);
  // With the sink held, the worker stalls in its first Write and the other records queue; all 200
  // must later print, so the default queue holds them.
  sink->Hold();
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) w->LogWrite(MakeRecord(std::to_string(i)));

  std::atomic<bool> closed{false};
  // Close runs on its own thread because it must block until the held sink is released.
  std::thread closer([&] {
    w->Close();
    closed = true;
  });
  EXPECT_TRUE(sink->WaitEntered(1));
  Settle();
  EXPECT_FALSE(closed.load()) << "Close returned before the queue drained";
  w->LogWrite(MakeRecord("after close began"));  // dropped, or printed before Close returns
  sink->Release();
  closer.join();
  EXPECT_TRUE(closed.load());

  auto writes = sink->writes();
  // ASSERT_GE rather than equality, because the record offered after Close began may or may not
  // follow the 200.
  ASSERT_GE(writes.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(writes[i], "[03/05/19 14:07:09] [INFO] " + std::to_string(i) + "\n");
  }
  const size_t printed = writes.size();
  // Once Close has returned, neither LogWrite nor a repeated Close may add a write.
  w->LogWrite(MakeRecord("after close"));
  w->Close();  // a second Close is harmless
  EXPECT_EQ(sink->writes().size(), printed);
}

TEST(ConsoleLogWriterTest, CloseOnIdleWriterReturns) {
  auto sink = std::make_shared<CaptureSink>();
  auto w = NewConsoleLogWriter(sink);
  w->Close();
  w->LogWrite(MakeRecord("dropped"));
  EXPECT_TRUE(sink->writes().empty());
}

// A sink that stalls (a slow disk) does not stall the logging thread: with
// the queue full, further records are dropped and counted at once, and what
// was accepted is still written, in order, by the time Close returns.
TEST(ConsoleLogWriterTest, FullQueueDropsAndCountsWithoutBlocking) {
  auto sink = std::make_shared<CaptureSink>();
  // Queue capacity of 2.
  auto w = NewConsoleLogWriter(sink, 2);

  sink->Hold();
  w->LogWrite(MakeRecord("0"));
  // Record 0 is now inside Write, so the queue is empty and takes exactly two more records.
  ASSERT_TRUE(sink->WaitEntered(1));  // the worker holds record 0
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    for (int i = 1; i <= 10; ++i) w->LogWrite(MakeRecord(std::to_string(i)));
    returned = true;
  });
  const bool in_time = testing::Eventually([&] { return returned.load(); }, std::chrono::seconds(60));
  sink->Release();  // lets a wrongly blocked producer finish before the join
  producer.join();
  EXPECT_TRUE(in_time) << "LogWrite waited for the stalled sink";
  // Ten records after record 0: 1 and 2 are queued, and 3 to 10 make 8 drops.
  EXPECT_EQ(w->DroppedRecords(), 8u);  // 1 and 2 fit the queue
  w->Close();
  EXPECT_EQ(sink->writes(), (std::vector<std::string>{"[03/05/19 14:07:09] [INFO] 0\n",
                                                      "[03/05/19 14:07:09] [INFO] 1\n",
                                                      "[03/05/19 14:07:09] [INFO] 2\n"}));
}

TEST(ConsoleLogWriterTest, CloseWhileThreadsLogLosesNothingAccepted) {
  auto sink = std::make_shared<CaptureSink>();
  auto w = NewConsoleLogWriter(sink);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) w->LogWrite(MakeRecord("x"));
    });
  }
  // Waits for 100 writes to have begun, so Close lands while all four threads are still logging.
  ASSERT_TRUE(sink->WaitEntered(100));
  w->Close();
  // Any growth past this snapshot would be a write made after Close returned.
  const size_t at_close = sink->writes().size();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink->writes().size(), at_close) << "a record was printed after Close returned";
}

TEST(ConsoleLogWriterTest, DestroyingAnOpenWriterDrainsIt) {
  auto sink = std::make_shared<CaptureSink>();
  {
    // w goes out of scope without Close, so its destructor must write all 10 queued records.
    auto w = NewConsoleLogWriter(sink);
    for (int i = 0; i < 10; ++i) w->LogWrite(MakeRecord("r"));
  }
  EXPECT_EQ(sink->writes().size(), 10u);
}

TEST(DefaultLoggerTest, ErrorLevelLoggerPrintsErrorsOnly) {
  auto sink = std::make_shared<CaptureSink>();
  // With a sink given, the default logger has a single filter named "stdout" at the requested
  // level.
  Logger logger = NewDefaultLogger(kError, sink);
  ASSERT_EQ(logger.size(), 1u);
  ASSERT_NE(logger.Find("stdout"), nullptr);
  EXPECT_EQ(logger.Find("stdout")->level, kError);
  logger.Info("quiet %d", 1);
  logger.Warn("quiet too");
  base::Status s = logger.Error("loud %s", "now");
  logger.Close();
  auto writes = sink->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("] [EROR] loud now\n"), std::string::npos) << writes[0];
  // The expected line is compared by length against a template line, so the stamp must be exactly
  // the fixed-width 19-character form.
  EXPECT_EQ(writes[0].size(), std::string("[MM/DD/YY HH:MM:SS] [EROR] loud now\n").size());
  EXPECT_EQ(s.message(), "loud now");
  // Close empties the filter table.
  EXPECT_EQ(logger.size(), 0u);
}

// Loggers made side by side share nothing: closing one leaves the other
// printing.
TEST(DefaultLoggerTest, LoggersAreIndependent) {
  auto sink_a = std::make_shared<CaptureSink>();
  auto sink_b = std::make_shared<CaptureSink>();
  Logger a = NewDefaultLogger(kDebug, sink_a);
  Logger b = NewDefaultLogger(kDebug, sink_b);
  a.Close();
  // a is closed, so even a Critical record must not reach sink_a.
  a.Critical("dropped");
  b.Debug("still running");
  b.Close();
  EXPECT_TRUE(sink_a->writes().empty());
  auto writes = sink_b->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("] [DEBG] still running\n"), std::string::npos);
}

}  // namespace
}  // namespace glyphgate::logging
