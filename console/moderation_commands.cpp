/*
 * Carries out the console's kick, ban, unban, move and say commands against a Server whose lock
 * the caller already holds. Each checks its words, finds the target through the console helpers or
 * the store, and returns a ConsoleReply whose flag says whether it acted. A ban is stored first
 * and then matched against every connected client. A say message is stored first and then
 * broadcast with its stored id, so nothing is sent that the store lacks.
 */
#include "console/moderation_commands.h"

#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "server/clean_text.h"
#include "server/requests/channel_requests.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// The length cap that cleanText applies to the body of a say message.
constexpr size_t kMessageLimit = 1024;

}  // namespace

ConsoleReply kickCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, "usage: kick <user> [reason]"};
  Client* client = findOnlineClient(server, args[0]);
  if (client == nullptr) return {false, "'" + args[0] + "' is not connected"};
  std::string reason = joinWords(args, 1);
  if (reason.empty()) reason = "kicked by the server";
  // Copied before the disconnect, so the reply below never reads the client afterwards.
  const std::string name = client->name;
  server.clients().broadcastNotice(name + " was kicked: " + reason);
  server.clients().disconnectClient(client->clid, LeaveReason::Kicked, reason);
  return {true, "kicked " + shown(name)};
}

ConsoleReply banCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, "usage: ban <user> [seconds] [reason] | ban ip <address> ..."};
  const int64_t now = unixTimeSeconds();
  BanRecord ban;
  ban.created = now;
  size_t next = 1;
  // The word ip in any letter case selects an address ban; its options then start at the third
  // word instead of the second.
  if (toLowerAscii(args[0]) == "ip") {
    if (args.size() < 2) return {false, "usage: ban ip <address> [seconds] [reason]"};
    ban.ip = args[1];
    next = 2;
  } else if (const Lookup<UserRecord> user = findUser(server, args[0])) {
    ban.uid = user->uid;
    ban.name = user->name;
  } else if (const Client* client = findOnlineClient(server, args[0])) {
    ban.uid = client->uid;
    ban.name = client->name;
  } else {
    return {false, "no user matching '" + args[0] + "'"};
  }

  int64_t seconds = 0;
  // Only an all-digit word counts as the duration. "ban bob 3600 spam" gives 3600 seconds and the
  // reason "spam"; "ban bob spam" leaves 0 seconds and takes every remaining word as the reason.
  if (next < args.size() && allDigits(args[next])) {
    seconds = parseInt64(args[next], 0);
    ++next;
  }
  ban.until = banUntil(now, seconds);
  ban.reason = joinWords(args, next);
  if (ban.reason.empty()) ban.reason = "banned by the server";
  const int64_t id = server.store().addBan(ban);

  // Matches are gathered first and disconnected afterwards, so disconnectClient never runs inside
  // the loop over the clients.
  std::vector<uint16_t> hit;
  for (const auto& [clid, client] : server.clients()) {
    if (client->leaving) continue;  // already on its way out: not disconnected again
    if (ban.appliesTo(client->uid, client->endpoint.addressText(), now)) hit.push_back(clid);
  }
  for (const uint16_t clid : hit)
    server.clients().disconnectClient(clid, LeaveReason::Banned, ban.reason);

  // An ip ban has an empty uid, so the reply names the address; otherwise it names the user. A ban
  // whose until is 0 reads as permanent.
  std::string text = "ban #" + std::to_string(id) + " added for " +
                     shown(ban.uid.empty() ? ban.ip : ban.name) + ", " +
                     (ban.until != 0 ? formatDuration(seconds) : std::string("permanent"));
  if (!hit.empty()) text += ", disconnected " + std::to_string(hit.size());
  return {true, text};
}

ConsoleReply unbanCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, "usage: unban <id>   (see bans)"};
  // A word that is not a number parses as 0 and goes to removeBan like any other id.
  if (!server.store().removeBan(parseInt64(args[0], 0))) return {false, "no ban with that id"};
  return {true, "ban removed"};
}

ConsoleReply moveCommand(Server& server, const Words& args) {
  if (args.size() < 2) return {false, "usage: move <user> <channel>"};
  Client* client = findOnlineClient(server, args[0]);
  if (client == nullptr) return {false, "'" + args[0] + "' is not connected"};
  const Lookup<ChannelRecord> channel = server.store().findChannelByName(args[1]);
  if (channel.failed()) return databaseReadFailure();
  if (!channel) return {false, "no channel called '" + args[1] + "'"};
  // Reports success without moving the client or sending it a notice.
  if (client->cid() == channel->id) return {true, "already there"};
  moveClient(server.context(), *client, channel->id);
  server.clients().sendNotice(*client, "You were moved to " + channel->name + ".");
  return {true, "moved " + shown(client->name) + " to " + shown(channel->name)};
}

ConsoleReply sayCommand(Server& server, const Words& args) {
  if (args.empty()) return {false, "usage: say <message>"};
  MessageRecord message;
  message.scope = ScopeServer;
  message.sender_name = "server";
  message.body = cleanText(joinWords(args, 0), kMessageLimit);
  // Quoted control bytes alone clean down to nothing, which is not worth storing.
  if (message.body.empty()) return {false, "usage: say <message>"};
  message.created = unixTimeSeconds();
  const int64_t id = server.store().addMessage(message);
  // As with client chat, a message that is not stored is not sent either.
  if (id == 0) return databaseFailure();

  // Carries the stored id and timestamp, so clients see the same message that history keeps.
  Command chat("chat");
  chat.setInt("scope", ScopeServer);
  chat.set("from", message.sender_name);
  chat.set("fromuid", "");
  chat.set("msg", message.body);
  chat.setUint("ts", static_cast<uint64_t>(message.created));
  chat.setInt("id", id);
  server.clients().sendToAll(chat, 0);
  return {true, "said to everyone"};
}

}  // namespace sondaline
