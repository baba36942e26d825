#include "logging/async_writer.h"

#include <unistd.h>

#include <future>
#include <optional>
#include <utility>

#include "base/sink.h"

namespace glyphgate::logging {

struct AsyncLogWriter::Request {
  std::function<base::Status()> task;
  std::promise<void> taken;
};

AsyncLogWriter::AsyncLogWriter(CloseMode mode, size_t queue_capacity)
    : mode_(mode), queue_(queue_capacity) {}

AsyncLogWriter::~AsyncLogWriter() { StopWorker(); }

void AsyncLogWriter::StartWorker() { worker_ = std::thread([this] { Run(); }); }

void AsyncLogWriter::LogWrite(RecordPtr record) {
  if (stopped_.load()) {
    CountDropped();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) {
      CountDropped();
      return;
    }
    close_wg_.Add(1);
  }
  // A full queue means the output is slower than the logging threads (a
  // slow disk, a stalled log server); waiting for room would stall request
  // handling with it, so the record is dropped and counted. A closed queue
  // (kReturnAtOnce) refuses it the same way.
  if (!queue_.TryPush(Item{std::move(record), nullptr})) {
    CountDropped();
    close_wg_.Done();
  }
}

void AsyncLogWriter::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  if (mode_ == CloseMode::kReturnAtOnce) {
    queue_.Close();
    return;
  }
  close_wg_.Wait();
  queue_.Close();
  JoinWorker();
}

void AsyncLogWriter::StopWorker() {
  Close();
  JoinWorker();
}

void AsyncLogWriter::JoinWorker() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void AsyncLogWriter::RunOnWorker(std::function<base::Status()> task) {
  auto request = std::make_shared<Request>();
  request->task = std::move(task);
  std::future<void> taken = request->taken.get_future();
  if (!queue_.Push(Item{nullptr, std::move(request)})) return;  // closed: nobody will take it
  taken.wait();
}

void AsyncLogWriter::PrintToStderr(const std::string& line) {
  // Standard error is the last resort; if it fails too, nothing is left to tell.
  base::FdSink(STDERR_FILENO).Write(line.data(), line.size()).IgnoreError();
}

void AsyncLogWriter::Check(const base::Status& status) {
  if (status.ok()) return;
  stopped_.store(true);
  Failed(status);
}

void AsyncLogWriter::Run() {
  while (std::optional<Item> item = queue_.Pop()) {
    if (item->request) {
      item->request->taken.set_value();
      if (!stopped_.load()) Check(item->request->task());
      continue;
    }
    bool written = false;
    if (!stopped_.load()) {
      const base::Status status = WriteRecord(*item->record);
      written = status.ok();
      Check(status);
    }
    if (!written) CountDropped();
    item.reset();  // the writer keeps no record after writing it
    close_wg_.Done();
  }
  Finished();
}

}  // namespace glyphgate::logging
