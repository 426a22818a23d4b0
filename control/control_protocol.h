#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sondaline {

// The console of a running server, reached through a local channel (control_channel.h).
// A client sends lines ending in "\n" (a "\r" before it is dropped). For each line the
// server answers with one framed reply:
//
//   "ok <n>\n" or "error <n>\n", then exactly n bytes
//
// The n bytes are what the terminal console prints for the line: nothing for an empty
// text, else the text and "\n", after "error: " when the command failed. The header
// says where the reply ends, since a reply may hold any byte, empty lines included.

// The longest line the channel takes, as at the terminal. A longer one is answered with
// an error and skipped up to its "\n".
inline constexpr size_t kMaxControlLineBytes = 16384;

// The answer to one line, as the console dispatcher gives it.
struct ControlReply {
  bool ok = true;
  std::string text;
};

// The bytes the terminal prints for a reply.
[[nodiscard]] std::string renderReply(const ControlReply& reply);
// The header and the rendered reply.
[[nodiscard]] std::string frameReply(const ControlReply& reply);
// The reply to a line longer than kMaxControlLineBytes, worded as at the terminal.
[[nodiscard]] ControlReply lineTooLongReply();

// Cuts received bytes into lines. Memory stays bounded by the line limit plus the bytes
// of one feed: a line that outgrows the limit is dropped as it arrives.
class LineSplitter {
 public:
  struct Event {
    bool tooLong = false;
    std::string line;  // without "\n" (and a "\r" before it); empty when tooLong
  };

  explicit LineSplitter(size_t maxLineBytes = kMaxControlLineBytes) : maxLineBytes_(maxLineBytes) {}

  void feed(std::string_view bytes);
  // The next whole line, or a too-long event once its "\n" arrived; nothing while the
  // current line is incomplete.
  [[nodiscard]] std::optional<Event> next();
  // True when a partial line is held (a peer that leaves now cut it off).
  [[nodiscard]] bool holdsPartialLine() const { return skipping_ || !pending_.empty(); }

 private:
  size_t maxLineBytes_;
  std::string pending_;
  bool skipping_ = false;  // inside a line that is too long, until its "\n"
};

// One reply as a client receives it.
struct ReceivedReply {
  bool ok = true;
  std::string shown;  // the bytes the terminal would print (renderReply)
};

// Reads framed replies on the client side.
class ReplyReader {
 public:
  enum class Status { Incomplete, Reply, Malformed };

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // Reply: `reply` holds the next one. Malformed: the stream is not this protocol;
  // nothing more can be read from it.
  [[nodiscard]] Status next(ReceivedReply& reply);

 private:
  std::string buffer_;
  bool broken_ = false;
};

}  // namespace sondaline
