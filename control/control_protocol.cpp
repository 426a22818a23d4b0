/*
 * Both sides of the console framing: the server renders and frames each reply, LineSplitter cuts
 * incoming bytes into bounded lines, and ReplyReader parses the "ok <n>" or "error <n>" headers on
 * the client. The reader's broken_ flag is sticky, so after one malformed header every later call
 * reports Malformed.
 */
#include "control/control_protocol.h"

#include "base/text.h"

namespace sondaline {

namespace {

// A header is at most "error " and 20 digits.
constexpr size_t kMaxHeaderBytes = 32;

}  // namespace

std::string renderReply(const ControlReply& reply) {
  // An empty text renders as zero bytes, so a successful empty reply frames as "ok 0\n".
  if (reply.text.empty()) return {};
  std::string out = reply.ok ? std::string() : std::string("error: ");
  out += reply.text;
  out += '\n';
  return out;
}

std::string frameReply(const ControlReply& reply) {
  const std::string body = renderReply(reply);
  std::string out = reply.ok ? "ok " : "error ";
  out += std::to_string(body.size());
  out += '\n';
  out += body;
  return out;
}

ControlReply lineTooLongReply() {
  return {false, "line too long (the limit is " + std::to_string(kMaxControlLineBytes) + " bytes)"};
}

void LineSplitter::feed(std::string_view bytes) {
  pending_.append(bytes);
}

std::optional<LineSplitter::Event> LineSplitter::next() {
  const size_t newline = pending_.find('\n');
  if (newline == std::string::npos) {
    // No line end yet: drop what cannot become a line.
    if (skipping_ || pending_.size() > maxLineBytes_) {
      skipping_ = true;
      pending_.clear();
    }
    return std::nullopt;
  }
  Event event;
  // With a limit of 4, "abcd\n" has its newline at 4 and passes, while "abcde\n" is flagged too
  // long.
  event.tooLong = skipping_ || newline > maxLineBytes_;
  if (!event.tooLong) {
    event.line.assign(pending_, 0, newline);
    if (!event.line.empty() && event.line.back() == '\r') event.line.pop_back();
  }
  pending_.erase(0, newline + 1);
  skipping_ = false;
  return event;
}

ReplyReader::Status ReplyReader::next(ReceivedReply& reply) {
  if (broken_) return Status::Malformed;
  const size_t newline = buffer_.find('\n');
  if (newline == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes) broken_ = true;
    return broken_ ? Status::Malformed : Status::Incomplete;
  }
  const std::string_view header(buffer_.data(), newline);
  const size_t space = header.find(' ');
  const std::string_view word = header.substr(0, space);
  const std::string_view digits =
      space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
  // At most 18 digits keeps the value below the int64 maximum, so parseInt64 cannot overflow.
  const bool digitsOnly = !digits.empty() && digits.size() <= 18 &&
                          digits.find_first_not_of("0123456789") == std::string_view::npos;
  if ((word != "ok" && word != "error") || !digitsOnly) {
    broken_ = true;
    return Status::Malformed;
  }
  const auto length = static_cast<size_t>(parseInt64(digits, 0));
  // Waits until all n body bytes are buffered; "ok 6\nhello\n" needs six bytes after the header's
  // newline.
  if (buffer_.size() - newline - 1 < length) return Status::Incomplete;
  reply.ok = word == "ok";
  reply.shown.assign(buffer_, newline + 1, length);
  buffer_.erase(0, newline + 1 + length);
  return Status::Reply;
}

}  // namespace sondaline
