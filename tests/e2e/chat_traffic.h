#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client/chat_client.h"

namespace sondaline::test {

// One sender's chat lines, kept in flight up to a window, with what came back: the
// replies (by line) and, for every watched client, the chat texts it received in order.
class ChatTraffic {
 public:
  ChatTraffic(ChatClient& sender, std::vector<ChatClient*> members, std::string prefix,
              size_t window);

  // The text of line `index`.
  [[nodiscard]] std::string line(size_t index) const;
  // Sends more lines while fewer than `window` are unanswered and fewer than `total`
  // were sent, then polls every client once and takes what arrived.
  void step(size_t total);
  // Steps until every line got its reply and reached every member, or the timeout.
  bool runUntilDelivered(size_t total, int64_t timeoutMs);

  [[nodiscard]] size_t sent() const { return sent_; }
  // Lines answered with code 0.
  [[nodiscard]] const std::set<std::string>& acknowledged() const { return acknowledged_; }
  // Replies with any other code, as text.
  [[nodiscard]] const std::vector<std::string>& refusals() const { return refusals_; }
  // Chat texts from this traffic received by members[i], in arrival order.
  [[nodiscard]] const std::vector<std::string>& receivedBy(size_t member) const {
    return received_[member];
  }

 private:
  // Takes the sender's replies to these lines off its queue.
  void takeReplies();
  // Takes the member's queue, keeping the chat texts of these lines.
  void take(size_t member);

  ChatClient& sender_;
  std::vector<ChatClient*> members_;
  std::string prefix_;
  size_t window_;
  size_t sent_ = 0;
  size_t answered_ = 0;
  std::set<std::string> acknowledged_;
  std::vector<std::string> refusals_;
  std::vector<std::vector<std::string>> received_;
};

}  // namespace sondaline::test
