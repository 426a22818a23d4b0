#include <optional>
#include <string>

#include "base/clock.h"
#include "server/requests/request_fields.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kMessageLimit = 1024;
// Chat costs this much more than other requests on the flood meter.
constexpr double kChatFloodCharge = 3.0;

}  // namespace

void Server::handleChat(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  const auto scope = static_cast<int32_t>(request.getInt("scope", 0, ScopeChannel));
  const std::string text = cleanText(request.getString("msg"), kMessageLimit);
  if (text.empty()) {
    sendError(client, ErrorMalformed, "empty message", returnCode);
    return;
  }
  if (!client.isAdmin()) {
    const int32_t needed = scope == ScopePrivate ? PermPrivateChat : PermChat;
    if (!client.may(needed)) {
      sendError(client, ErrorNotAllowed, "you may not send that kind of message", returnCode);
      return;
    }
    client.floodLevel += kChatFloodCharge;
  }

  MessageRecord message;
  message.scope = scope;
  message.sender_uid = client.uid;
  message.sender_name = client.name;
  message.body = text;
  message.created = unixTimeSeconds();

  Command chat("chat");
  chat.setInt("scope", scope);
  chat.set("from", client.name);
  chat.set("fromuid", client.uid);
  chat.set("msg", text);
  chat.setUint("ts", static_cast<uint64_t>(message.created));

  switch (scope) {
    case ScopePrivate: {
      const std::optional<uint16_t> target = clidField(request, "target");
      Client* recipient = target ? findClient(*target) : nullptr;
      if (recipient == nullptr || !recipient->joined) {
        sendError(client, ErrorNoSuchUser, "", returnCode);
        return;
      }
      message.target_uid = recipient->uid;
      message.conversation = conversationKey(client.uid, recipient->uid);
      const int64_t id = store_.addMessage(message);
      if (id == 0) {
        sendError(client, ErrorFailed, "", returnCode);
        return;
      }
      chat.setInt("id", id);
      chat.setUint("target", recipient->clid);
      chat.set("targetuid", recipient->uid);
      sendTo(*recipient, chat);
      if (recipient != &client) sendTo(client, chat);
      break;
    }
    case ScopeChannel: {
      message.channel_id = client.cid;
      const int64_t id = store_.addMessage(message);
      if (id == 0) {
        sendError(client, ErrorFailed, "", returnCode);
        return;
      }
      chat.setInt("id", id);
      chat.setUint("cid", static_cast<uint64_t>(client.cid));
      sendToChannel(client.cid, chat, 0);
      break;
    }
    case ScopeServer: {
      const int64_t id = store_.addMessage(message);
      if (id == 0) {
        sendError(client, ErrorFailed, "", returnCode);
        return;
      }
      chat.setInt("id", id);
      sendToAll(chat, 0);
      break;
    }
    default:
      break;  // an unknown scope is accepted and goes nowhere
  }
  sendError(client, ErrorOk, "", returnCode);
}

}  // namespace sondaline
