#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace sondaline {

// Reads lines from a file descriptor it does not own (standard input in the
// server), waiting with a short poll so that a stop can be noticed while no input
// comes. Lines are bounded: a longer one is skipped whole and reported as TooLong.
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

  explicit LineReader(int fd, size_t maxLineBytes = kDefaultMaxLineBytes)
      : fd_(fd), maxLineBytes_(maxLineBytes) {}

  // Waits for a whole line. A last line without "\n" is returned before Closed.
  // giveUp (may be empty) is asked before every wait, at least every kPollMillis
  // and whenever a signal interrupts the wait.
  [[nodiscard]] Status readLine(std::string& line, const std::function<bool()>& giveUp);
  [[nodiscard]] size_t maxLineBytes() const { return maxLineBytes_; }

 private:
  int fd_;
  size_t maxLineBytes_;
  std::string pending_;
  bool ended_ = false;
  bool skipping_ = false;  // inside a line that is too long, until its "\n"
};

}  // namespace sondaline
