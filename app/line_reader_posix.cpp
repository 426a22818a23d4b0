/*
 * Waits on a file descriptor with poll for up to waitMs, then reads at most 4096 bytes in one
 * read, so each fill returns after one wait and LineReader can ask giveUp between fills.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/line_reader.h"

namespace sondaline {

class LineReader::Source {
 public:
  explicit Source(int fd) : fd_(fd) {}

  Fill fill(std::string& into, int waitMs) {
    pollfd waitFor{fd_, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, waitMs);
    // A time-out or a signal counts as no data, so readLine asks giveUp again instead of ending
    // the input.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Fill::Nothing;
    if (ready < 0) return Fill::Ended;
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      into.append(chunk, static_cast<size_t>(got));
      return Fill::Data;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Fill::Nothing;
    }
    return Fill::Ended;
  }

 private:
  int fd_;
};

InputHandle standardInputHandle() {
  return STDIN_FILENO;
}

LineReader::LineReader(InputHandle input, size_t maxLineBytes)
    : source_(std::make_unique<Source>(static_cast<int>(input))), maxLineBytes_(maxLineBytes) {}

LineReader::~LineReader() = default;

LineReader::Fill LineReader::fill(std::string& into, int waitMs) {
  return source_->fill(into, waitMs);
}

}  // namespace sondaline
