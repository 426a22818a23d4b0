#include "server/requests/history_requests.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr int64_t kDefaultPageSize = 100;
constexpr int64_t kMaxPageSize = 500;
// A page goes out as one reliable command; the oldest messages that do not fit are left
// out and the client pages further back. Kept near 64 KiB (about 56 packets) so a client
// that asks for pages and never acknowledges them makes the server hold and resend
// little, and a page never crowds the send window.
constexpr size_t kPageByteBudget = 64 * 1024;

// Bytes that one " key=value" pair takes in the command text.
size_t pairSize(std::string_view key, std::string_view value) {
  return 2 + key.size() + escapeValue(value).size();
}

size_t messageSize(const MessageRecord& message) {
  constexpr size_t kNumberFields = 2 * 24;  // "id" and "ts" with their digits
  return 1 + kNumberFields + pairSize("from", message.sender_name) +
         pairSize("fromuid", message.sender_uid) + pairSize("msg", message.body);
}

}  // namespace

void handleHistory(Request& request) {
  Client& client = request.client();
  const Command& command = request.command();
  const auto scope = static_cast<int32_t>(command.getInt("scope", 0, ScopeChannel));
  const auto cid =
      static_cast<int64_t>(command.getUint("cid", 0, static_cast<uint64_t>(client.cid())));
  const int64_t limit =
      std::clamp<int64_t>(command.getInt("limit", 0, kDefaultPageSize), 1, kMaxPageSize);
  const int64_t before = command.getInt("before");
  const std::string partnerUid = command.getString("partneruid");

  // A channel password guards what is said there, not only who may enter.
  if (scope == ScopeChannel && cid != client.cid() && !client.isAdmin()) {
    const Lookup<ChannelRecord> channel = request.store().findChannelById(cid);
    if (channel.failed()) {
      request.fail(ErrorFailed);
      return;
    }
    if (channel && !channel->password.empty()) {
      request.fail(ErrorNotAllowed);
      return;
    }
  }
  if (!sendHistory(request.context(), client, scope, cid, partnerUid, limit, before)) {
    request.fail(ErrorFailed);
    return;
  }
  request.ok();
}

bool sendHistory(ServerContext& context, Client& client, int32_t scope, int64_t cid,
                 std::string_view partnerUid, int64_t limit, int64_t before) {
  Store& store = context.store;
  // Sign-in and moves pass the "chat_history" setting, which may exceed a page.
  limit = std::clamp<int64_t>(limit, 1, kMaxPageSize);
  StoreResult<std::vector<MessageRecord>> read = std::vector<MessageRecord>();
  switch (scope) {
    case ScopePrivate:
      read = store.privateHistory(conversationKey(client.uid, partnerUid), limit, before);
      break;
    case ScopeChannel:
      read = store.channelHistory(cid, limit, before);
      break;
    case ScopeServer:
      read = store.serverHistory(limit, before);
      break;
    default:
      break;
  }
  if (read.failed()) return false;
  const std::vector<MessageRecord>& messages = *read;

  // Keep the newest messages that fit; the client pages further back with "before".
  size_t first = messages.size();
  size_t used = 0;
  while (first > 0) {
    const size_t size = messageSize(messages[first - 1]);
    if (used + size > kPageByteBudget) break;
    used += size;
    --first;
  }

  Command history("history");
  history.setInt("scope", scope);
  history.setUint("cid", static_cast<uint64_t>(cid));
  history.set("partneruid", partnerUid);
  history.setUint("count", messages.size() - first);
  for (size_t i = first; i < messages.size(); ++i) {
    const MessageRecord& message = messages[i];
    history.addGroup();
    history.setInt("id", message.id);
    history.set("from", message.sender_name);
    history.set("fromuid", message.sender_uid);
    history.set("msg", message.body);
    history.setUint("ts", static_cast<uint64_t>(message.created));
  }
  context.clients.sendTo(client, history);
  return true;
}

}  // namespace sondaline
