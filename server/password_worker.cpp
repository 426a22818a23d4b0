/*
 * Runs submitted work away from the server loop and hands the results back. Each Work returns a
 * Completion, which waits in completions_ until runCompletions runs it on the caller's thread.
 * Worker threads wait on wake_ for queued work. If none could be started, submit runs the work
 * itself, and runQueuedJobs lets a caller drain the queue directly. Shared state sits under
 * mutex_, but the work itself runs without the lock.
 */
#include "server/password_worker.h"

#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/thread_priority.h"

namespace sondaline {

PasswordWorker::PasswordWorker(size_t threads, size_t capacity) : capacity_(capacity) {
  threads_.reserve(threads);
  try {
    // A thread that fails to start ends the loop, and the threads already started are kept.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { runThread(); });
  } catch (const std::system_error& error) {
    Log::writef(LogLevel::Warn, "server", "password worker: %s", error.what());
  }
  // Without any thread the work runs inside submit, as it did before the pool.
  runInline_ = threads > 0 && threads_.empty();
}

PasswordWorker::~PasswordWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads return at their next wake without taking more work, so any work still queued is never
  // run.
  for (std::thread& thread : threads_) thread.join();
}

bool PasswordWorker::submit(Work work) {
  if (runInline_) {
    Completion completion = work();
    std::lock_guard<std::mutex> lock(mutex_);
    ++workDone_;
    completions_.push_back(std::move(completion));
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Capacity counts queued and running work together. With capacity 8, six queued and two
    // running, the next submit is refused.
    if (stopping_ || queue_.size() + running_ >= capacity_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

size_t PasswordWorker::runCompletions() {
  std::vector<Completion> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap lets completions run without holding the lock, so they can submit new work.
    ready.swap(completions_);
  }
  for (Completion& completion : ready) {
    if (completion) completion();
  }
  return ready.size();
}

size_t PasswordWorker::runQueuedJobs() {
  size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    Completion completion = work();
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    ++workDone_;
    completions_.push_back(std::move(completion));
    ++ran;
  }
}

size_t PasswordWorker::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + running_;
}

size_t PasswordWorker::workDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workDone_;
}

void PasswordWorker::runThread() {
  // Hashing takes tens of milliseconds of CPU: on a busy machine voice goes first.
  if (!lowerCurrentThreadPriority()) {
    Log::writef(LogLevel::Debug, "server", "password worker: the thread priority stays");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    Completion completion = work();
    lock.lock();
    --running_;
    ++workDone_;
    completions_.push_back(std::move(completion));
  }
}

}  // namespace sondaline
