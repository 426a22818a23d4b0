/*
 * Handles a chat request. It cleans the text, checks permissions and rate limits for
 * non-administrators, then stores the message and delivers it according to its scope. Private
 * messages go to the recipient and the sender. Channel messages go to the sender's current channel
 * and server-wide messages to everyone. Each stored message gets an id that is put into the sent
 * "chat".
 */
#include "server/requests/chat_requests.h"

#include <optional>
#include <string>

#include "server/clean_text.h"
#include "server/requests/request_fields.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kMessageLimit = 1024;
// Chat costs this much more than other requests on the flood meter.
constexpr double kChatFloodCharge = 3.0;

}  // namespace

void handleChat(Request& request) {
  Client& client = request.client();
  const Command& command = request.command();
  ClientTable& clients = request.clients();
  Store& store = request.store();
  const auto scope = static_cast<int32_t>(command.getInt("scope", 0, ScopeChannel));
  const std::string text = cleanText(command.getString("msg"), kMessageLimit);
  // Checked after cleaning, so input that cleans down to nothing is refused as well.
  if (text.empty()) {
    request.fail(ErrorMalformed, "empty message");
    return;
  }
  // Administrators skip the permission check, the flood charge and every rate limit.
  if (!client.isAdmin()) {
    const int32_t needed = scope == ScopePrivate ? PermPrivateChat : PermChat;
    if (!client.may(needed)) {
      request.fail(ErrorNotAllowed, "you may not send that kind of message");
      return;
    }
    // Charged before the limits are checked, so a message refused below still counts on the flood
    // meter.
    client.floodLevel += kChatFloodCharge;
    AddressLimits& limits = request.context().limits;
    // Everyone is sent server-wide chat, so the whole server shares one rate for it.
    if (scope == ScopeServer && !limits.allowServerWideChat(request.context().now())) {
      request.fail(ErrorSlowDown, "the server-wide chat is busy; try again shortly");
      return;
    }
    // What is stored is kept for days: each address, and all of them together, may
    // store only so much, however many users they sign in.
    const bool stored = scope == ScopePrivate || scope == ScopeChannel || scope == ScopeServer;
    // Any other scope stores nothing and is not counted against the stored-message limit.
    if (stored && !limits.allowStoredMessage(client.endpoint, request.context().now())) {
      request.fail(ErrorSlowDown);
      return;
    }
  }

  MessageRecord message;
  message.scope = scope;
  message.sender_uid = client.uid;
  message.sender_name = client.name;
  message.body = text;
  // The same timestamp goes into the stored record and the "ts" field that is sent.
  message.created = request.context().unixNow();

  Command chat("chat");
  chat.setInt("scope", scope);
  chat.set("from", client.name);
  chat.set("fromuid", client.uid);
  chat.set("msg", text);
  chat.setUint("ts", static_cast<uint64_t>(message.created));

  switch (scope) {
    case ScopePrivate: {
      const std::optional<uint16_t> target = clidField(command, "target");
      // A missing or invalid target, or a clid with no client, ends in ErrorNoSuchUser.
      Client* recipient = target ? clients.findClient(*target) : nullptr;
      // A client that has not finished joining counts as absent.
      if (recipient == nullptr || !recipient->joined) {
        request.fail(ErrorNoSuchUser);
        return;
      }
      message.target_uid = recipient->uid;
      message.conversation = conversationKey(client.uid, recipient->uid);
      // Stored before anything is sent; an id of 0 means the store failed, and then nobody
      // receives the message.
      const int64_t id = store.addMessage(message);
      if (id == 0) {
        request.fail(ErrorFailed);
        return;
      }
      chat.setInt("id", id);
      chat.setUint("target", recipient->clid);
      chat.set("targetuid", recipient->uid);
      clients.sendTo(*recipient, chat);
      // The sender gets its own copy unless it wrote to itself, which would deliver the message
      // twice.
      if (recipient != &client) clients.sendTo(client, chat);
      break;
    }
    case ScopeChannel: {
      // The message belongs to the channel the sender is in now, not one named by the request.
      message.channel_id = client.cid();
      const int64_t id = store.addMessage(message);
      if (id == 0) {
        request.fail(ErrorFailed);
        return;
      }
      chat.setInt("id", id);
      chat.setUint("cid", static_cast<uint64_t>(client.cid()));
      clients.sendToChannel(client.cid(), chat, 0);
      break;
    }
    case ScopeServer: {
      const int64_t id = store.addMessage(message);
      if (id == 0) {
        request.fail(ErrorFailed);
        return;
      }
      chat.setInt("id", id);
      clients.sendToAll(chat, 0);
      break;
    }
    default:
      break;  // an unknown scope is accepted and goes nowhere
  }
  // The reply follows delivery, so every return above answers with a failure instead.
  request.ok();
}

}  // namespace sondaline
