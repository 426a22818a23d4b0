#pragma once

#include <cstdint>
#include <string_view>

namespace sondaline::test {

// An anonymous pipe: the test writes into one end and hands the other to the code
// under test as a platform handle (a file descriptor on POSIX, a HANDLE on Windows).
class TestPipe {
 public:
  TestPipe();  // aborts the test binary if no pipe can be made
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  [[nodiscard]] std::intptr_t readEnd() const { return read_; }
  // Writes all of `text`; false once the writing end is closed or on an error.
  [[nodiscard]] bool write(std::string_view text);
  // The reader sees the end of input; safe to repeat.
  void closeWriter();

 private:
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
};

}  // namespace sondaline::test
