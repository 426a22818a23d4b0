#include "server/requests/channel_requests.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/password.h"
#include "server/clean_text.h"
#include "server/requests/history_requests.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kChannelNameLimit = 32;
constexpr size_t kTopicLimit = 120;
constexpr int64_t kMaxChannelUsers = 1000;

// The join after the password check (or without one). The channel is read again: it may
// have gone, changed its password or filled up while the check ran. `checkedHash` is
// the password hash the check accepted; empty when none was needed.
void finishJoin(Request& request, int64_t cid, const std::string& checkedHash) {
  Client& client = request.client();
  const Lookup<ChannelRecord> channel = request.store().findChannelById(cid);
  if (!channel) {
    request.fail(channel.failed() ? ErrorFailed : ErrorNoSuchChannel);
    return;
  }
  if (cid == client.cid()) {
    request.fail(ErrorAlreadyThere);
    return;
  }
  const bool admin = client.isAdmin();
  if (!admin && channel->password != checkedHash) {
    request.fail(ErrorWrongPassword, "wrong channel password");
    return;
  }
  if (channel->max_users > 0 && !admin && request.clients().membersOf(cid) >= channel->max_users) {
    request.fail(ErrorChannelFull);
    return;
  }
  moveClient(request.context(), client, cid);
  request.ok();
}

// Stores the new channel and tells everyone. The name is checked again: another channel
// may have taken it while the password was hashed.
void finishCreate(Request& request, const ChannelRecord& channel) {
  Store& store = request.store();
  if (const Lookup<ChannelRecord> holder = store.findChannelByName(channel.name);
      holder || holder.failed()) {
    request.fail(holder.failed() ? ErrorFailed : ErrorNameTaken);
    return;
  }
  const int64_t id = store.createChannel(channel);
  if (id == 0) {
    request.fail(ErrorFailed);
    return;
  }
  ClientTable& clients = request.clients();
  clients.announceChannelList();
  Log::writef(LogLevel::Info, "server", "%s created channel '%s'", request.client().name.c_str(),
              channel.name.c_str());
  Command created("channelcreated");
  created.setUint("cid", static_cast<uint64_t>(id));
  clients.sendTo(request.client(), created);
  request.ok();
}

}  // namespace

void moveClient(ServerContext& context, Client& client, int64_t cid) {
  const int64_t from = client.cid();
  // A leaving client is not moved: it was announced as gone.
  if (cid == from || !context.clients.moveToChannel(client, cid)) return;
  // The move tells everyone; no flip of talking is owed after it.
  client.talking = false;
  client.talkingAnnounced = false;

  Command moved("usermoved");
  moved.setUint("clid", client.clid);
  moved.setUint("cid", static_cast<uint64_t>(cid));
  moved.setUint("from", static_cast<uint64_t>(from));
  context.clients.sendToAll(moved, 0);

  const int64_t historyLimit = context.store.getInt(settings::kChatHistory);
  // Unreadable history is left out; the move itself has happened.
  if (historyLimit > 0) {
    (void)sendHistory(context, client, ScopeChannel, cid, "", historyLimit, 0);
  }
}

void handleJoinChannel(Request& request) {
  Client& client = request.client();
  const auto cid = static_cast<int64_t>(request.command().getUint("cid"));
  const Lookup<ChannelRecord> channel = request.store().findChannelById(cid);
  if (!channel) {
    request.fail(channel.failed() ? ErrorFailed : ErrorNoSuchChannel);
    return;
  }
  if (cid == client.cid()) {
    request.fail(ErrorAlreadyThere);
    return;
  }
  if (channel->password.empty() || client.isAdmin()) {
    finishJoin(request, cid, channel->password);
    return;
  }
  if (!request.context().allowPasswordCheck(client.endpoint)) {
    request.fail(ErrorSlowDown);
    return;
  }
  const std::string hash = channel->password;
  const std::string password = request.command().getString("password");
  const bool queued = request.finishLater([cid, hash, password]() -> Request::Continuation {
    const bool match = verifyPassword(hash, password);
    return [cid, hash, match](Request& later) {
      if (match) {
        finishJoin(later, cid, hash);
      } else {
        later.fail(ErrorWrongPassword, "wrong channel password");
      }
    };
  });
  if (!queued) request.fail(ErrorSlowDown);
}

void handleCreateChannel(Request& request) {
  Client& client = request.client();
  const Command& command = request.command();
  if (!client.may(PermCreateChannel)) {
    request.fail(ErrorNotAllowed, "you may not create channels");
    return;
  }
  ChannelRecord channel;
  channel.name = cleanName(command.getString("name"), kChannelNameLimit);
  channel.topic = cleanTopic(command.getString("topic"), kTopicLimit);
  channel.max_users = std::clamp<int64_t>(command.getInt("max_users"), 0, kMaxChannelUsers);
  channel.permanent = client.isAdmin() && command.getBool("permanent");
  channel.sort = 0;
  channel.created = request.context().unixNow();

  if (channel.name.empty()) {
    request.fail(ErrorMalformed, "a channel needs a name");
    return;
  }
  // Every channel goes into the list each client is sent, so their number is bounded.
  const StoreResult<std::vector<ChannelRecord>> existing = request.store().listChannels();
  if (existing.failed()) {
    request.fail(ErrorFailed);
    return;
  }
  const int64_t maxChannels = request.store().getInt(settings::kMaxChannels);
  if (static_cast<int64_t>(existing->size()) >= maxChannels) {
    request.fail(ErrorFailed, "the server has reached its limit of " + std::to_string(maxChannels) +
                                  " channels");
    return;
  }
  if (const Lookup<ChannelRecord> holder = request.store().findChannelByName(channel.name);
      holder || holder.failed()) {
    request.fail(holder.failed() ? ErrorFailed : ErrorNameTaken);
    return;
  }
  const std::string password = command.getString("password");
  if (password.empty()) {
    finishCreate(request, channel);
    return;
  }
  // Hashed only once the cheap checks passed, on the password worker, and counted like
  // any other password check of the address: each costs tens of milliseconds.
  if (!request.context().allowPasswordCheck(client.endpoint)) {
    request.fail(ErrorSlowDown);
    return;
  }
  const bool queued = request.finishLater([channel, password]() -> Request::Continuation {
    std::string hash = hashPassword(password);
    return [channel, hash = std::move(hash)](Request& later) mutable {
      // Without a hash the channel would be created open, which its creator did not
      // ask for.
      if (hash.empty()) {
        Log::writef(LogLevel::Warn, "server", "cannot hash the password of new channel '%s'",
                    channel.name.c_str());
        later.fail(ErrorFailed);
        return;
      }
      channel.password = std::move(hash);
      finishCreate(later, channel);
    };
  });
  if (!queued) request.fail(ErrorSlowDown);
}

void handleDeleteChannel(Request& request) {
  Client& client = request.client();
  Store& store = request.store();
  ClientTable& clients = request.clients();
  if (!client.may(PermDeleteChannel)) {
    request.fail(ErrorNotAllowed, "you may not delete channels");
    return;
  }
  const auto cid = static_cast<int64_t>(request.command().getUint("cid"));
  // One read gives the channel, the fallback and, without it, the list to announce.
  StoreResult<std::vector<ChannelRecord>> listed = store.listChannels();
  if (listed.failed()) {
    request.fail(ErrorFailed);
    return;
  }
  std::vector<ChannelRecord>& channels = *listed;
  const auto doomed = std::find_if(channels.begin(), channels.end(),
                                   [cid](const ChannelRecord& c) { return c.id == cid; });
  if (doomed == channels.end()) {
    request.fail(ErrorNoSuchChannel);
    return;
  }
  if (channels.size() < 2) {
    request.fail(ErrorNotAllowed, "the last channel cannot be deleted");
    return;
  }
  const std::string name = doomed->name;
  channels.erase(doomed);
  // Deleted before anyone moves, so a failed delete leaves members, chat and channel
  // as they were instead of dropping the chat of a channel that still exists.
  if (!store.deleteChannel(cid)) {
    request.fail(ErrorFailed);
    return;
  }
  // The channel is gone either way; chat left behind is only unreachable.
  if (!store.deleteChannelMessages(cid)) {
    Log::writef(LogLevel::Warn, "server", "the chat of deleted channel '%s' stays stored",
                name.c_str());
  }
  const int64_t fallback = channels.front().id;
  // Copied: each move takes a member out of the list.
  const std::span<Client* const> members = clients.members().of(cid);
  for (Client* member : std::vector<Client*>(members.begin(), members.end())) {
    moveClient(request.context(), *member, fallback);
  }
  clients.announceChannelList(channels);
  Log::writef(LogLevel::Info, "server", "%s deleted channel '%s'", client.name.c_str(),
              name.c_str());
  request.ok();
}

void handleRenameChannel(Request& request) {
  Client& client = request.client();
  const Command& command = request.command();
  Store& store = request.store();
  if (!client.may(PermRenameChannel)) {
    request.fail(ErrorNotAllowed, "you may not rename channels");
    return;
  }
  const auto cid = static_cast<int64_t>(command.getUint("cid"));
  Lookup<ChannelRecord> channel = store.findChannelById(cid);
  if (!channel) {
    request.fail(channel.failed() ? ErrorFailed : ErrorNoSuchChannel);
    return;
  }
  if (command.has("name")) {
    const std::string name = cleanName(command.getString("name"), kChannelNameLimit);
    if (name.empty()) {
      request.fail(ErrorMalformed);
      return;
    }
    const Lookup<ChannelRecord> holder = store.findChannelByName(name);
    if (holder.failed()) {
      request.fail(ErrorFailed);
      return;
    }
    if (holder && holder->id != cid) {
      request.fail(ErrorNameTaken);
      return;
    }
    channel->name = name;
  }
  if (command.has("topic")) channel->topic = cleanTopic(command.getString("topic"), kTopicLimit);
  if (!store.updateChannel(*channel)) {
    request.fail(ErrorFailed);
    return;
  }
  request.clients().announceChannelList();
  request.ok();
}

}  // namespace sondaline
