// A fixed set of threads for blocking work (store calls, drawing, calls to
// other services) with a bounded queue: when the queue is full, work is
// refused at once instead of waiting, so the caller can answer 503.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glyphgate::http {

class BlockingPool {
 public:
  // Starts `threads` threads (at least 1); at most `max_queued` jobs wait
  // for a thread (0: a job is taken only when a thread is free).
  BlockingPool(std::string name, size_t threads, size_t max_queued);
  // Runs the jobs already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false (and `job` untouched, not run) when the queue is
  // full or the pool is stopping. A job that throws ends the process: jobs
  // catch their own exceptions.
  bool TrySubmit(std::function<void()>& job);

  const std::string& name() const { return name_; }
  size_t threads() const { return threads_.size(); }
  // Jobs waiting for a thread right now.
  size_t queued() const;

 private:
  void Work();

  const std::string name_;
  const size_t max_queued_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // threads waiting for a job; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace glyphgate::http
