#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sondaline {

// A readable platform handle: a file descriptor on POSIX, a HANDLE on Windows.
using InputHandle = std::intptr_t;

// The process's standard input.
[[nodiscard]] InputHandle standardInputHandle();

// Reads lines from a handle it does not own (standard input in the server), waiting
// in short steps so that a stop can be noticed while no input comes. Lines are
// bounded: a longer one is skipped whole and reported as TooLong.
class LineReader {
 public:
  enum class Status {
    Line,         // `line` holds the next line without its "\n" (and a "\r" before it)
    Closed,       // end of input or a read error; every later call says Closed too
    Interrupted,  // giveUp() returned true while waiting; buffered input is kept
    TooLong,      // a line longer than the limit was dropped
  };

  static constexpr size_t kDefaultMaxLineBytes = 16384;
  static constexpr int kPollMillis = 100;

  explicit LineReader(InputHandle input, size_t maxLineBytes = kDefaultMaxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits for a whole line. A last line without "\n" is returned before Closed.
  // giveUp (may be empty) is asked before every wait, at least every kPollMillis
  // and whenever a signal interrupts the wait.
  [[nodiscard]] Status readLine(std::string& line, const std::function<bool()>& giveUp);
  [[nodiscard]] size_t maxLineBytes() const { return maxLineBytes_; }

 private:
  // How the input is waited for and read; one implementation per platform.
  class Source;
  enum class Fill { Data, Nothing, Ended };
  // Waits up to waitMs for input and appends what came to `into`.
  [[nodiscard]] Fill fill(std::string& into, int waitMs);

  std::unique_ptr<Source> source_;
  size_t maxLineBytes_;
  std::string pending_;
  bool ended_ = false;
  bool skipping_ = false;  // inside a line that is too long, until its "\n"
};

}  // namespace sondaline
