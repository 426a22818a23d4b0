#include "app/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sondaline {

LineReader::Status LineReader::readLine(std::string& line, const std::function<bool()>& giveUp) {
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      const bool tooLong = skipping_ || newline > maxLineBytes_;
      if (!tooLong) {
        line.assign(pending_, 0, newline);
        if (!line.empty() && line.back() == '\r') line.pop_back();
      }
      pending_.erase(0, newline + 1);
      skipping_ = false;
      return tooLong ? Status::TooLong : Status::Line;
    }
    // No line end yet: drop what cannot become a line, so memory stays bounded.
    if (skipping_ || pending_.size() > maxLineBytes_) {
      skipping_ = true;
      pending_.clear();
    }
    if (ended_) {
      if (skipping_) {
        skipping_ = false;
        return Status::TooLong;
      }
      if (pending_.empty()) return Status::Closed;
      line = std::move(pending_);
      pending_.clear();
      return Status::Line;
    }
    if (giveUp && giveUp()) return Status::Interrupted;

    pollfd waitFor{fd_, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, kPollMillis);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) {
      ended_ = true;
      continue;
    }
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      pending_.append(chunk, static_cast<size_t>(got));
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      ended_ = true;
    }
  }
}

}  // namespace sondaline
