/*
 * Makes TestPipe from a Windows anonymous pipe with a 1 MiB buffer, keeping both HANDLEs as
 * integers. closeWriter closes the write end and marks it -1, so writes then fail; the destructor
 * closes both ends.
 */
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/test_pipe.h"

namespace sondaline::test {

namespace {

HANDLE handleOf(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace

TestPipe::TestPipe() {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  // Roomy, like a POSIX pipe: tests write whole inputs before anything reads them.
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 20)) std::abort();
  read_ = reinterpret_cast<std::intptr_t>(readEnd);
  write_ = reinterpret_cast<std::intptr_t>(writeEnd);
}

TestPipe::~TestPipe() {
  closeWriter();
  // The read end handed out by readEnd() is invalid after this, so the code under test must be
  // done with it first.
  CloseHandle(handleOf(read_));
}

bool TestPipe::write(std::string_view text) {
  while (!text.empty()) {
    if (write_ == -1) return false;
    DWORD written = 0;
    // Chunks of at most 1 MiB keep each size within a DWORD; the loop repeats after partial
    // writes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    // Zero bytes written counts as failure so the loop cannot spin.
    if (!WriteFile(handleOf(write_), text.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

void TestPipe::closeWriter() {
  if (write_ != -1) CloseHandle(handleOf(write_));
  write_ = -1;
}

}  // namespace sondaline::test
