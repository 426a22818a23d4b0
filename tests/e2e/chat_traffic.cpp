/*
 * Drives chat load for the end-to-end tests. step sends numbered lines from one client while the
 * unanswered ones stay under the window, then polls every client and sorts what came back. Each
 * line's return_code is kFirstReturnCode plus its index, so takeReplies can map a reply back to
 * its text while leaving other notifications queued. take keeps only chat texts carrying this
 * traffic's prefix. runUntilDelivered repeats step until every reply and delivery is in.
 */
#include "tests/e2e/chat_traffic.h"

#include <cstdio>
#include <deque>

#include "base/clock.h"
#include "base/text.h"

namespace sondaline::test {

namespace {

// Far above the return codes ChatClient::request hands out.
constexpr uint64_t kFirstReturnCode = 1000000;

}  // namespace

ChatTraffic::ChatTraffic(ChatClient& sender, std::vector<ChatClient*> members, std::string prefix,
                         size_t window)
    : sender_(sender),
      members_(std::move(members)),
      prefix_(std::move(prefix)),
      window_(window),
      received_(members_.size()) {}

std::string ChatTraffic::line(size_t index) const {
  char number[16];
  // Zero-padded to five digits: index 7 with prefix "round 0 " gives "round 0 00007".
  std::snprintf(number, sizeof number, "%05zu", index);
  return prefix_ + number;
}

void ChatTraffic::step(size_t total) {
  // sent_ - answered_ is the number of lines in flight. With a window of 32, 40 sent and 10
  // answered, 30 are in flight, so 2 more go out.
  while (sent_ < total && sent_ - answered_ < window_) {
    Command chat("chat");
    chat.set("msg", line(sent_));
    chat.setUint("return_code", kFirstReturnCode + sent_);
    sender_.send(chat);
    ++sent_;
  }
  // The sender polls with 1 and the others with 0, so one step does not wait on each member in
  // turn.
  sender_.poll(1);
  for (ChatClient* member : members_) {
    // A sender that is also a member is not polled twice.
    if (member != &sender_) member->poll(0);
  }
  takeReplies();
  for (size_t i = 0; i < members_.size(); ++i) take(i);
}

void ChatTraffic::takeReplies() {
  std::deque<Command>& queue = sender_.notifications();
  for (auto it = queue.begin(); it != queue.end();) {
    // Codes below kFirstReturnCode belong to ChatClient::request and stay queued for it.
    const uint64_t code = it->getUint("return_code", 0, 0);
    if (it->name() != "error" || code < kFirstReturnCode) {
      ++it;
      continue;
    }
    ++answered_;
    // An id of 0 means accepted. A missing id reads as -1 and counts as a refusal.
    if (it->getInt("id", 0, -1) == 0) {
      acknowledged_.insert(line(code - kFirstReturnCode));
    } else {
      refusals_.push_back(it->toText());
    }
    // erase returns the next element, so the loop does not advance the iterator here.
    it = queue.erase(it);
  }
}

void ChatTraffic::take(size_t member) {
  ChatClient& client = *members_[member];
  for (const Command& command : client.notifications()) {
    if (command.name() != "chat") continue;
    const std::string text = command.getString("msg");
    if (startsWith(text, prefix_)) received_[member].push_back(text);
  }
  // The whole queue is cleared, non-chat commands included.
  client.notifications().clear();
}

bool ChatTraffic::runUntilDelivered(size_t total, int64_t timeoutMs) {
  const int64_t deadline = monotonicMillis() + timeoutMs;
  auto done = [&] {
    // Refusals also count as answered, so a run can finish with lines refused.
    if (answered_ < total) return false;
    for (const auto& lines : received_) {
      if (lines.size() < total) return false;
    }
    return true;
  };
  while (!done()) {
    // A dropped sender ends the run at once, without waiting out the timeout.
    if (monotonicMillis() > deadline || !sender_.isConnected()) return false;
    step(total);
  }
  return true;
}

}  // namespace sondaline::test
