#include "console/channel_commands.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "console/listing_commands.h"
#include "crypto/password.h"
#include "server/clean_text.h"
#include "server/requests/channel_requests.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kNameLimit = 32;
constexpr size_t kTopicLimit = 120;
constexpr int64_t kMaxLimit = 1000;
constexpr std::string_view kChannelUsage =
    "usage: channel list|add|remove|rename|topic|password|limit";

void broadcastChannelList(Server& server) {
  server.clients().announceChannelList();
}

ConsoleReply addChannel(Server& server, const Words& args) {
  if (args.size() < 2) return {false, "usage: channel add <name> [topic]"};
  ChannelRecord channel;
  channel.name = cleanName(args[1], kNameLimit);
  // A quoted name of nothing but control bytes would otherwise make a nameless channel.
  if (channel.name.empty()) return {false, "a channel needs a name"};
  if (args.size() > 2) channel.topic = cleanTopic(joinWords(args, 2), kTopicLimit);
  Store& store = server.store();
  const Lookup<ChannelRecord> holder = store.findChannelByName(channel.name);
  if (holder.failed()) return databaseReadFailure();
  if (holder) return {false, "there is already a channel called '" + shown(channel.name) + "'"};
  channel.permanent = true;
  channel.sort = 0;
  channel.created = unixTimeSeconds();
  if (store.createChannel(channel) == 0) return {false, "could not create the channel"};
  broadcastChannelList(server);
  return {true, "created channel '" + shown(channel.name) + "'"};
}

ConsoleReply removeChannel(Server& server, const ChannelRecord& removed) {
  Store& store = server.store();
  const StoreResult<std::vector<ChannelRecord>> listed = store.listChannels();
  if (listed.failed()) return databaseReadFailure();
  const std::vector<ChannelRecord>& channels = *listed;
  // Only the channel being removed is left: there is nowhere to move anyone.
  const auto fallback = std::find_if(channels.begin(), channels.end(),
                                     [&](const ChannelRecord& c) { return c.id != removed.id; });
  if (fallback == channels.end()) return {false, "the last channel cannot be removed"};
  // The row goes first: if that fails, nobody has moved and the chat is still there.
  // Everything below happens under the server lock, so no one sees the gap.
  if (!store.deleteChannel(removed.id)) {
    return {false, "could not remove channel '" + shown(removed.name) + "'"};
  }
  // Copied: each move takes a member out of the list. Leaving clients are in no list.
  const std::span<Client* const> members = server.clients().members().of(removed.id);
  for (Client* member : std::vector<Client*>(members.begin(), members.end())) {
    moveClient(server.context(), *member, fallback->id);
  }
  // The channel is gone either way; chat left behind is only unreachable.
  (void)store.deleteChannelMessages(removed.id);
  broadcastChannelList(server);
  return {true, "removed channel '" + shown(removed.name) + "'"};
}

ConsoleReply renameChannel(Server& server, ChannelRecord channel, const Words& args) {
  if (args.size() < 3) return {false, "usage: channel rename <old> <new>"};
  const std::string name = cleanName(args[2], kNameLimit);
  if (name.empty()) return {false, "a channel needs a name"};
  // The channel itself counts: a change of letter case only is refused too.
  const Lookup<ChannelRecord> holder = server.store().findChannelByName(name);
  if (holder.failed()) return databaseReadFailure();
  if (holder) return {false, "that name is taken"};
  const std::string old = channel.name;
  channel.name = name;
  if (!server.store().updateChannel(channel)) return databaseFailure();
  broadcastChannelList(server);
  return {true, "renamed '" + shown(old) + "' to '" + shown(name) + "'"};
}

ConsoleReply setTopic(Server& server, ChannelRecord channel, const Words& args) {
  channel.topic = args.size() > 2 ? cleanTopic(joinWords(args, 2), kTopicLimit) : std::string();
  if (!server.store().updateChannel(channel)) return databaseFailure();
  broadcastChannelList(server);
  return {true, "topic updated"};
}

// `hash` was made before the lock was taken; empty to clear.
ConsoleReply setPassword(Server& server, ChannelRecord channel, const Words& args,
                         const std::string& hash) {
  if (args.size() < 3) return {false, "usage: channel password <name> <password|->"};
  const bool clear = args[2] == "-";
  channel.password = clear ? std::string() : hash;
  if (!server.store().updateChannel(channel)) return databaseFailure();
  broadcastChannelList(server);
  return {true, clear ? "password cleared" : "password set"};
}

ConsoleReply setLimit(Server& server, ChannelRecord channel, const Words& args) {
  if (args.size() < 3) return {false, "usage: channel limit <name> <n>   (0 for no limit)"};
  channel.max_users = std::clamp<int64_t>(parseInt64(args[2], 0), 0, kMaxLimit);
  if (!server.store().updateChannel(channel)) return databaseFailure();
  broadcastChannelList(server);
  if (channel.max_users == 0) return {true, "limit removed"};
  return {true, "limit set to " + std::to_string(channel.max_users)};
}

// Requires the server lock; `hash` as for setPassword.
ConsoleReply channelLocked(Server& server, const Words& args, const std::string& hash) {
  const std::string sub = toLowerAscii(args[0]);
  if (sub == "list") return channelListCommand(server, args);
  if (sub == "add" || sub == "new") return addChannel(server, args);
  if (args.size() < 2) return {false, "usage: channel " + sub + " <name> ..."};
  const Lookup<ChannelRecord> channel = server.store().findChannelByName(args[1]);
  if (channel.failed()) return databaseReadFailure();
  if (!channel) return {false, "no channel called '" + args[1] + "'"};
  if (sub == "remove" || sub == "rm" || sub == "del") return removeChannel(server, *channel);
  if (sub == "rename") return renameChannel(server, *channel, args);
  if (sub == "topic") return setTopic(server, *channel, args);
  if (sub == "password" || sub == "pw") return setPassword(server, *channel, args, hash);
  if (sub == "limit") return setLimit(server, *channel, args);
  return {false, std::string(kChannelUsage)};
}

}  // namespace

ConsoleReply channelCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, std::string(kChannelUsage)};
  const std::string sub = toLowerAscii(args[0]);
  // A new password is hashed before the lock is taken: it takes tens of milliseconds.
  std::string hash;
  if ((sub == "password" || sub == "pw") && args.size() >= 3 && args[2] != "-") {
    hash = hashPassword(args[2]);
    // An empty hash would store the channel as open.
    if (hash.empty()) return {false, "could not hash the password; nothing changed"};
  }
  return server.withLock([&](Server& locked) { return channelLocked(locked, args, hash); });
}

}  // namespace sondaline
