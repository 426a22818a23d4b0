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

// The join after the password check (or without one). The channel is read again: it may
// have gone, changed its password or filled up while the check ran. `checkedHash` is
// the password hash the check accepted; empty when none was needed.
void finishJoin(Server& server, Client& client, int64_t cid, const std::string& checkedHash,
                const std::string& returnCode) {
  const Lookup<ChannelRecord> channel = server.store().findChannelById(cid);
  if (!channel) {
    server.sendError(client, channel.failed() ? ErrorFailed : ErrorNoSuchChannel, "", returnCode);
    return;
  }
  if (cid == client.cid) {
    server.sendError(client, ErrorAlreadyThere, "", returnCode);
    return;
  }
  const bool admin = client.isAdmin();
  if (!admin && channel->password != checkedHash) {
    server.sendError(client, ErrorWrongPassword, "wrong channel password", returnCode);
    return;
  }
  if (channel->max_users > 0 && !admin) {
    const auto& clients = server.clients();
    const auto members = std::count_if(clients.begin(), clients.end(), [cid](const auto& entry) {
      return entry.second->joined && entry.second->cid == cid;
    });
    if (members >= channel->max_users) {
      server.sendError(client, ErrorChannelFull, "", returnCode);
      return;
    }
  }
  server.moveClient(client, cid);
  server.sendError(client, ErrorOk, "", returnCode);
}

// Stores the new channel and tells everyone. The name is checked again: another channel
// may have taken it while the password was hashed.
void finishCreate(Server& server, Client& client, const ChannelRecord& channel,
                  const std::string& returnCode) {
  Store& store = server.store();
  if (const Lookup<ChannelRecord> holder = store.findChannelByName(channel.name);
      holder || holder.failed()) {
    server.sendError(client, holder.failed() ? ErrorFailed : ErrorNameTaken, "", returnCode);
    return;
  }
  const int64_t id = store.createChannel(channel);
  if (id == 0) {
    server.sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  server.sendToAll(server.buildChannelList(), 0);
  Log::writef(LogLevel::Info, "server", "%s created channel '%s'", client.name.c_str(),
              channel.name.c_str());
  Command created("channelcreated");
  created.setUint("cid", static_cast<uint64_t>(id));
  server.sendTo(client, created);
  server.sendError(client, ErrorOk, "", returnCode);
}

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
  if (channel->password.empty() || client.isAdmin()) {
    finishJoin(*this, client, cid, channel->password, returnCode);
    return;
  }
  if (!allowPasswordCheck(client.endpoint)) {
    sendError(client, ErrorSlowDown, "", returnCode);
    return;
  }
  const uint16_t clid = client.clid;
  const uint64_t session = client.session;
  const std::string hash = channel->password;
  const std::string password = request.getString("password");
  const bool queued =
      submitPasswordWork(client, [this, clid, session, cid, hash, password, returnCode]() {
        const bool match = verifyPassword(hash, password);
        return [this, clid, session, cid, hash, match, returnCode]() {
          Client* waiting = findSession(clid, session);
          if (waiting == nullptr) return;
          if (match) {
            finishJoin(*this, *waiting, cid, hash, returnCode);
          } else {
            sendError(*waiting, ErrorWrongPassword, "wrong channel password", returnCode);
          }
          resumeAfterCheck(*waiting);
        };
      });
  if (!queued) sendError(client, ErrorSlowDown, "", returnCode);
}

void Server::handleCreateChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (!client.may(PermCreateChannel)) {
    sendError(client, ErrorNotAllowed, "you may not create channels", returnCode);
    return;
  }
  ChannelRecord channel;
  channel.name = cleanName(request.getString("name"), kChannelNameLimit);
  channel.topic = cleanTopic(request.getString("topic"), kTopicLimit);
  channel.max_users = std::clamp<int64_t>(request.getInt("max_users"), 0, kMaxChannelUsers);
  channel.permanent = client.isAdmin() && request.getBool("permanent");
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
  const std::string password = request.getString("password");
  if (password.empty()) {
    finishCreate(*this, client, channel, returnCode);
    return;
  }
  // Hashed only once the cheap checks passed, on the password worker, and counted like
  // any other password check of the address: each costs tens of milliseconds.
  if (!allowPasswordCheck(client.endpoint)) {
    sendError(client, ErrorSlowDown, "", returnCode);
    return;
  }
  const uint16_t clid = client.clid;
  const uint64_t session = client.session;
  const bool queued =
      submitPasswordWork(client, [this, clid, session, channel, password, returnCode]() {
        std::string hash = hashPassword(password);
        return [this, clid, session, channel, hash = std::move(hash), returnCode]() mutable {
          Client* waiting = findSession(clid, session);
          if (waiting == nullptr) return;
          // Without a hash the channel would be created open, which its creator did not
          // ask for.
          if (hash.empty()) {
            Log::writef(LogLevel::Warn, "server", "cannot hash the password of new channel '%s'",
                        channel.name.c_str());
            sendError(*waiting, ErrorFailed, "", returnCode);
          } else {
            channel.password = std::move(hash);
            finishCreate(*this, *waiting, channel, returnCode);
          }
          resumeAfterCheck(*waiting);
        };
      });
  if (!queued) sendError(client, ErrorSlowDown, "", returnCode);
}

void Server::handleDeleteChannel(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (!client.may(PermDeleteChannel)) {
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
  if (!client.may(PermRenameChannel)) {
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
  if (request.has("topic")) channel->topic = cleanTopic(request.getString("topic"), kTopicLimit);
  if (!store_.updateChannel(*channel)) {
    sendError(client, ErrorFailed, "", returnCode);
    return;
  }
  sendToAll(buildChannelList(), 0);
  sendError(client, ErrorOk, "", returnCode);
}

}  // namespace sondaline
