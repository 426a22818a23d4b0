/*
 * Splits buffered input into bounded lines: each pass first looks for a "\n" in pending_ and only
 * then asks giveUp and fill, so buffered lines come out before a stop is noticed.
 */
#include "app/line_reader.h"

namespace sondaline {

LineReader::Status LineReader::readLine(std::string& line, const std::function<bool()>& giveUp) {
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      // A line of exactly maxLineBytes_ bytes passes: with a limit of 4, "abcd\n" has its "\n" at
      // 4, not above it.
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
    if (fill(pending_, kPollMillis) == Fill::Ended) ended_ = true;
  }
}

}  // namespace sondaline
