// AsyncLogWriter: the queue, worker thread, drain and close that every log
// writer shares; a concrete writer (console, file, socket) only says how one
// record is written.
//
// Logging threads hand records to LogWrite; one worker thread per writer
// takes them in order and passes each to the WriteRecord hook, so only the
// worker ever touches the writer's output (terminal, file, connection).
//
// - The queue holds as many records as the concrete writer's maker asked
//   (kLogBufferLength unless it named another). LogWrite never waits for
//   room: a record that finds the queue full is dropped and counted
//   (DroppedRecords). Accepted records keep their order.
// - A hook that fails stops the writer for good: Failed runs once, and from
//   then on every record, queued or new, is dropped and counted, so that
//   neither logging threads nor Close wait on a queue that nobody empties.
// - Close refuses further records (dropped and counted). With
//   CloseMode::kDrain it then waits until every record it accepted has been
//   written, or dropped by a stopped worker, and the worker has ended. With
//   kReturnAtOnce it closes the queue and returns: what was queued is still
//   written, then the worker ends. A second Close is harmless.
// - Finished runs on the worker after its last record, stopped or not.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/queue.h"
#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::logging {

class AsyncLogWriter : public LogWriter {
 public:
  enum class CloseMode { kDrain, kReturnAtOnce };

  // Joins the worker if a concrete writer's destructor has not already.
  ~AsyncLogWriter() override;
  AsyncLogWriter(const AsyncLogWriter&) = delete;
  AsyncLogWriter& operator=(const AsyncLogWriter&) = delete;

  void LogWrite(RecordPtr record) final;
  void Close() final;
  uint64_t DroppedRecords() const final { return dropped_.load(std::memory_order_relaxed); }

 protected:
  // A queue of `queue_capacity` records; 0 is taken as 1.
  AsyncLogWriter(CloseMode mode, size_t queue_capacity);

  // Starts the worker. Called once, when the concrete writer is ready for
  // its hooks to run.
  void StartWorker();
  // Close, then waits for the worker to end. A concrete writer's destructor
  // calls it first, while the members its hooks use are still alive.
  void StopWorker();
  // Hands `task` to the worker, which runs it between two records, or
  // skips it once stopped; an error from it stops the writer like a failed
  // record. Returns once the worker has taken the task, not when it is done,
  // and at once after Close.
  void RunOnWorker(std::function<base::Status()> task);

  // Writes one record. An error stops the writer (see above).
  virtual base::Status WriteRecord(const LogRecord& record) = 0;
  // The error that stopped the writer, once.
  virtual void Failed(const base::Status& /*error*/) {}
  // After the last record, when the queue is closed and empty.
  virtual void Finished() {}

  // A worker's failure has no caller to return to: it goes to standard
  // error, as one write.
  static void PrintToStderr(const std::string& line);

  // One record accepted and never written: counted in DroppedRecords.
  void CountDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Request;
  struct Item {
    RecordPtr record;                  // or
    std::shared_ptr<Request> request;  // a task for the worker
  };

  void Run();
  void Check(const base::Status& status);
  void JoinWorker();

  const CloseMode mode_;
  base::BoundedQueue<Item> queue_;
  base::WaitGroup close_wg_;  // records accepted and not yet written or dropped
  std::mutex mu_;              // makes "test closing, count" one step against Close
  bool closing_ = false;
  std::atomic<bool> stopped_{false};  // a hook failed
  std::atomic<uint64_t> dropped_{0};
  std::thread worker_;
};

}  // namespace glyphgate::logging
