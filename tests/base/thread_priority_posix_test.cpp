#include "base/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace sondaline {
namespace {

int niceOfThisThread() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

// The nice value must land on the calling thread alone: on Linux setpriority with the
// process id would lower the network thread too.
TEST(ThreadPriority, LowersTheCallingThreadOnly) {
  const int before = niceOfThisThread();
  int inWorker = before;
  bool lowered = false;
  std::thread worker([&] {
    lowered = lowerCurrentThreadPriority();
    inWorker = niceOfThisThread();
  });
  worker.join();
  ASSERT_TRUE(lowered);
  EXPECT_GT(inWorker, before);
  EXPECT_EQ(niceOfThisThread(), before);
}

}  // namespace
}  // namespace sondaline
