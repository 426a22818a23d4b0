#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sondaline {

// Runs password hashing and checking (tens of milliseconds and 64 MiB each) away from
// the network thread, on a small fixed pool with a bounded queue.
//
// A job is work that runs on a pool thread and returns the completion, which runs
// later on the thread that calls runCompletions (the network thread, holding
// the server lock). The work must not touch server state; the completion may, and must
// find its client again before it acts, since the client may have left meanwhile.
//
// With no threads (tests), jobs wait until runQueuedJobs runs them on the calling
// thread, so a test decides exactly when a check "finishes".
//
// Thread-safe. The destructor stops the pool, waiting for running work; queued work
// and completions that have not run are dropped.
class PasswordWorker {
 public:
  using Completion = std::function<void()>;
  using Work = std::function<Completion()>;

  // Each thread holds at most one check's memory at a time.
  static constexpr size_t kDefaultThreads = 2;
  // Jobs queued or running; beyond it submit refuses.
  static constexpr size_t kDefaultCapacity = 16;

  explicit PasswordWorker(size_t threads = kDefaultThreads, size_t capacity = kDefaultCapacity);
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  // Queues the job. False, queueing nothing, when capacity jobs are already queued or
  // running: the caller answers "slow down" without hashing.
  [[nodiscard]] bool submit(Work work);
  // Runs the completions of finished jobs, oldest first, on the calling thread; the
  // number run. Completions queued while it runs wait for the next call.
  size_t runCompletions();
  // For a worker without threads: runs every queued job's work on the calling thread,
  // queueing their completions; the number run.
  size_t runQueuedJobs();

  // Jobs queued or running, not counting finished ones waiting for runCompletions.
  [[nodiscard]] size_t pending() const;
  // Jobs whose work has run since construction.
  [[nodiscard]] size_t workDone() const;

 private:
  void runThread();

  const size_t capacity_;
  bool runInline_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  size_t running_ = 0;
  size_t workDone_ = 0;
  std::vector<Completion> completions_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sondaline
