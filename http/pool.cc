/*
 * Runs jobs on a fixed set of threads that share one mutex-guarded deque. TrySubmit appends a job
 * and wakes one thread; Work pops jobs and runs them outside the lock. The destructor sets the
 * stop flag, then joins.
 */
#include "http/pool.h"

#include <utility>

namespace glyphgate::http {

BlockingPool::BlockingPool(std::string name, size_t threads, size_t max_queued)
    : name_(std::move(name)), max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BlockingPool::TrySubmit(std::function<void()>& job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    // Idle threads (not yet woken) take the first jobs of the queue; the
    // rest wait, and at most max_queued_ may.
    const size_t waiting_after = queue_.size() + 1 > idle_ ? queue_.size() + 1 - idle_ : 0;
    // Example: 2 idle threads and 3 queued jobs make 3+1-2 = 2 waiting; with max_queued_ 1 the job
    // is refused and stays in `job`.
    if (waiting_after > max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

size_t BlockingPool::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void BlockingPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Counted while waiting, so TrySubmit knows how many queued jobs will be taken at once.
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // Threads leave only on an empty queue, so joining waits for every queued job.
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace glyphgate::http
