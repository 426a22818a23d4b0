#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/password.h"
#include "server/requests/request_fields.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kChannelNameLimit = 32;
constexpr size_t kTopicLimit = 120;
constexpr int64_t kMaxChannelUsers = 1000;

}  // namespace

void Server::moveClient(Client& client, int64_t cid) {
  if (cid == client.cid) return;
  const int64_t from = client.cid;
  client.cid = cid;
  client.talking = false;

  Command moved("usermoved");
  moved.setUint("clid", client.clid);
  moved.setUint("cid", static_cast<uint64_t>(cid));
  moved.setUint("from", static_cast<uint64_t>(from));
  sendToAll(moved, 0);

  const int64_t historyLimit = store_.getInt(settings::kChatHistory);
  // Unreadable history is left out; the move itself has happened.
  if (historyLimit > 0) (void)sendHistory(client, ScopeChannel, cid, "", historyLimit, 0);
}

void Server::handleJoinChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  const auto cid = static_cast<int64_t>(request.getUint("cid"));
  const Lookup<ChannelRecord> channel = store_.findChannelById(cid);
  if (!channel) {
    sendError(client, channel.failed() ? ErrorFailed : ErrorNoSuchChannel, "", returnCode);
    return;
  }
  if (cid == client.cid) {
    sendError(client, ErrorAlreadyThere, "", returnCode);
    return;
  }
  const bool admin = client.role == 1;
  if (!channel->password.empty() && !admin) {
    if (!allowPasswordCheck(client.endpoint)) {
      sendError(client, ErrorSlowDown, "", returnCode);
      return;
    }
    if (!verifyPassword(channel->password, request.getString("password"))) {
      sendError(client, ErrorWrongPassword, "wrong channel password", returnCode);
      return;
    }
  }
  if (channel->max_users > 0 && !admin) {
    const auto members = std::count_if(clients_.begin(), clients_.end(), [cid](const auto& entry) {
      return entry.second->joined && entry.second->cid == cid;
    });
    if (members >= channel->max_users) {
      sendError(client, ErrorChannelFull, "", returnCode);
      return;
    }
  }
  moveClient(client, cid);
  sendError(client, ErrorOk, "", returnCode);
}

void Server::handleCreateChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (!hasPermission(client, kPermCreateChannel)) {
    sendError(client, ErrorNotAllowed, "you may not create channels", returnCode);
    return;
  }
  ChannelRecord channel;
  channel.name = cleanName(request.getString("name"), kChannelNameLimit);
  channel.topic = cleanText(request.getString("topic"), kTopicLimit);
  channel.max_users = std::clamp<int64_t>(request.getInt("max_users"), 0, kMaxChannelUsers);
  channel.permanent = client.role == 1 && request.getBool("permanent");
  channel.sort = 0;
  channel.created = unixTimeSeconds();

  if (channel.name.empty()) {
    sendError(client, ErrorMalformed, "a channel needs a name", returnCode);
    return;
  }
  if (const Lookup<ChannelRecord> holder = store_.findChannelByName(channel.name);
      holder || holder.failed()) {
    sendError(client, holder.failed() ? ErrorFailed : ErrorNameTaken, "", returnCode);
    return;
  }
  // Hashed only once the cheap checks passed: it takes tens of milliseconds.
  const std::string password = request.getString("password");
  if (!password.empty()) {
    channel.password = hashPassword(password);
    // Without a hash the channel would be created open, which its creator did not ask for.
    if (channel.password.empty()) {
      Log::writef(LogLevel::Warn, "server", "cannot hash the password of new channel '%s'",
                  channel.name.c_str());
      sendError(client, ErrorFailed, "", returnCode);
      return;
    }
  }
  const int64_t id = store_.createChannel(channel);
  if (id == 0) {
    sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  sendToAll(buildChannelList(), 0);
  Log::writef(LogLevel::Info, "server", "%s created channel '%s'", client.name.c_str(),
              channel.name.c_str());
  Command created("channelcreated");
  created.setUint("cid", static_cast<uint64_t>(id));
  sendTo(client, created);
  sendError(client, ErrorOk, "", returnCode);
}

void Server::handleDeleteChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (!hasPermission(client, kPermDeleteChannel)) {
    sendError(client, ErrorNotAllowed, "you may not delete channels", returnCode);
    return;
  }
  const auto cid = static_cast<int64_t>(request.getUint("cid"));
  // One read gives the channel, the fallback and, without it, the list to announce.
  StoreResult<std::vector<ChannelRecord>> listed = store_.listChannels();
  if (listed.failed()) {
    sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  std::vector<ChannelRecord>& channels = *listed;
  const auto doomed = std::find_if(channels.begin(), channels.end(),
                                   [cid](const ChannelRecord& c) { return c.id == cid; });
  if (doomed == channels.end()) {
    sendError(client, ErrorNoSuchChannel, "", returnCode);
    return;
  }
  if (channels.size() < 2) {
    sendError(client, ErrorNotAllowed, "the last channel cannot be deleted", returnCode);
    return;
  }
  const std::string name = doomed->name;
  channels.erase(doomed);
  // Deleted before anyone moves, so a failed delete leaves members, chat and channel
  // as they were instead of dropping the chat of a channel that still exists.
  if (!store_.deleteChannel(cid)) {
    sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  // The channel is gone either way; chat left behind is only unreachable.
  if (!store_.deleteChannelMessages(cid)) {
    Log::writef(LogLevel::Warn, "server", "the chat of deleted channel '%s' stays stored",
                name.c_str());
  }
  const int64_t fallback = channels.front().id;
  for (auto& [clid, member] : clients_) {
    if (member->cid == cid) moveClient(*member, fallback);
  }
  sendToAll(buildChannelList(channels), 0);
  Log::writef(LogLevel::Info, "server", "%s deleted channel '%s'", client.name.c_str(),
              name.c_str());
  sendError(client, ErrorOk, "", returnCode);
}

void Server::handleRenameChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (!hasPermission(client, kPermRenameChannel)) {
    sendError(client, ErrorNotAllowed, "you may not rename channels", returnCode);
    return;
  }
  const auto cid = static_cast<int64_t>(request.getUint("cid"));
  Lookup<ChannelRecord> channel = store_.findChannelById(cid);
  if (!channel) {
    sendError(client, channel.failed() ? ErrorFailed : ErrorNoSuchChannel, "", returnCode);
    return;
  }
  if (request.has("name")) {
    const std::string name = cleanName(request.getString("name"), kChannelNameLimit);
    if (name.empty()) {
      sendError(client, ErrorMalformed, "", returnCode);
      return;
    }
    const Lookup<ChannelRecord> holder = store_.findChannelByName(name);
    if (holder.failed()) {
      sendError(client, ErrorFailed, "", returnCode);
      return;
    }
    if (holder && holder->id != cid) {
      sendError(client, ErrorNameTaken, "", returnCode);
      return;
    }
    channel->name = name;
  }
  if (request.has("topic")) channel->topic = cleanText(request.getString("topic"), kTopicLimit);
  if (!store_.updateChannel(*channel)) {
    sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  sendToAll(buildChannelList(), 0);
  sendError(client, ErrorOk, "", returnCode);
}

}  // namespace sondaline
