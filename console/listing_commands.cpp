/*
 * Builds the text replies for the console's read-only listings of server status, connected
 * clients, known users, bans, channels, settings and stored chat. Each reads the store and the
 * client table while the server lock is held, either by Console::execute or by channelCommand for
 * the channel list. Text that comes from outside passes through shown before entering a line, and
 * store reads whose failure is checked end in databaseReadFailure. Counts typed as arguments go
 * through parseInt64; the history count is also clamped to between 1 and 500.
 */
#include "console/listing_commands.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr int64_t kDefaultUsersShown = 30;
constexpr int64_t kDefaultHistoryShown = 30;
constexpr int64_t kMaxHistoryShown = 500;

// Whole milliseconds, truncated; an estimate that is not a finite number shows as 0
// rather than reaching an undefined conversion.
int64_t wholeMillis(double ms) {
  if (!std::isfinite(ms)) return 0;
  // Clamping to plus or minus 1e15 keeps any finite estimate well inside int64_t, so the cast is
  // defined for huge values too.
  return static_cast<int64_t>(std::clamp(ms, -1e15, 1e15));
}

std::string channelNameOf(const std::vector<ChannelRecord>& channels, int64_t cid) {
  // A linear search; an id absent from the list, including when the list is empty, shows as "?".
  for (const ChannelRecord& channel : channels) {
    if (channel.id == cid) return shown(channel.name);
  }
  return "?";
}

}  // namespace

ConsoleReply statusCommand(Server& server, const Words&) {
  Store& store = server.store();
  // The port reported by boundPort is shown when nonzero, otherwise the configured port.
  const uint16_t port = server.boundPort() != 0 ? server.boundPort() : server.port();
  // Clamped at zero so a clock reading earlier than startedAt never shows a negative uptime.
  const int64_t uptime = std::max<int64_t>(0, unixTimeSeconds() - server.startedAt());
  int64_t online = 0;
  for (const auto& [clid, client] : server.clients()) {
    // Only signed-in clients that are not leaving are counted, the same test findOnlineClient
    // applies.
    if (client->joined && !client->leaving) ++online;
  }
  std::string text =
      shown(store.getSetting(settings::kName)) + " on port " + std::to_string(port) + "\n";
  text += "  uptime    " + formatDuration(uptime) + "\n";
  text += "  online    " + std::to_string(online) + " of " +
          std::to_string(store.getInt(settings::kMaxUsers)) + "\n";
  text += "  channels  " + std::to_string(store.listChannels()->size()) + "\n";
  text += "  known     " + std::to_string(store.countUsers()) + " users, " +
          std::to_string(store.countAdmins()) + " admins\n";
  text += "  messages  " + std::to_string(store.countMessages()) + " stored\n";
  // Only whether a server password is set is shown, never the password itself.
  text +=
      std::string("  password  ") + (store.getSetting(settings::kPassword).empty() ? "no" : "yes");
  return {true, text};
}

ConsoleReply whoCommand(Server& server, const Words&) {
  // Unreadable channels show as "?".
  const std::vector<ChannelRecord> channels = *server.store().listChannels();
  std::string text;
  for (const auto& [clid, client] : server.clients()) {
    // A leaving client is gone for the operator; listing it invites a second kick.
    if (client->leaving) continue;
    if (!client->joined) {
      // A client still signing in has no name yet, so its row shows only the address.
      text += "  (signing in)  " + client->endpoint.addressText() + "\n";
      continue;
    }
    const bool admin = client->isAdmin();
    text += "  " + shown(client->name);
    if (admin) text += " [admin]";
    text += "  in " + channelNameOf(channels, client->cid());
    text += "  " + client->endpoint.addressText();
    // Round-trip time is shown only when the client has a connection object.
    if (client->connection) {
      text += "  " + std::to_string(wholeMillis(client->connection->smoothedRtt())) + "ms";
    }
    if (client->away) text += "  away";
    if (client->micMuted) text += "  mic off";
    if (!client->may(PermSpeak)) text += "  cannot speak";
    text += "\n";
  }
  if (text.empty()) return {true, "nobody is connected"};
  return {true, text};
}

ConsoleReply usersCommand(Server& server, const Words& args) {
  // 30 is also passed as parseInt64's fallback for an argument that is not a number.
  const int64_t count = args.empty() ? kDefaultUsersShown : parseInt64(args[0], kDefaultUsersShown);
  std::string text = "   id  name                      admin  last seen\n";
  for (const UserRecord& user : server.store().recentUsers(count)) {
    text += "  ";
    // One extra space for single-digit ids makes ids 1 to 99 end in the same column.
    if (user.id < 10) text += " ";
    // The name is escaped before padding, so the 24-byte column counts the escaped form.
    text += std::to_string(user.id) + "  " + padOrCut(shown(user.name), 24) + "  " +
            (user.is_admin ? "yes  " : "no   ") + "  " + formatWhen(user.last_seen) + "\n";
  }
  return {true, text};
}

ConsoleReply bansCommand(Server& server, const Words&) {
  const StoreResult<std::vector<BanRecord>> listed = server.store().listBans();
  if (listed.failed()) return databaseReadFailure();
  const std::vector<BanRecord>& bans = *listed;
  if (bans.empty()) return {true, "there are no bans"};
  const int64_t now = unixTimeSeconds();
  std::string text;
  for (const BanRecord& ban : bans) {
    text += "  #" + std::to_string(ban.id) + "  ";
    // An address ban has no name, so the address is shown in its place.
    text += shown(ban.name.empty() ? ban.ip : ban.name);
    if (!ban.uid.empty()) text += "  " + shown(ban.uid);
    text += "  until " + (ban.until == 0 ? std::string("forever") : formatLocalTime(ban.until));
    // Expired bans are still listed, marked "(expired)"; an until of 0 never expires.
    if (ban.until != 0 && now >= ban.until) text += " (expired)";
    if (!ban.reason.empty()) text += "  " + shown(ban.reason);
    text += "\n";
  }
  return {true, text};
}

ConsoleReply channelListCommand(Server& server, const Words&) {
  std::string text;
  const StoreResult<std::vector<ChannelRecord>> channels = server.store().listChannels();
  if (channels.failed()) return databaseReadFailure();
  for (const ChannelRecord& channel : *channels) {
    const int64_t here = server.clients().membersOf(channel.id);
    text += "  " + std::to_string(channel.id) + "  " + shown(channel.name) + "  (" +
            std::to_string(here);
    // The limit appears only when positive, giving for example "(3/10 here)"; 0 means no limit.
    if (channel.max_users > 0) {
      // Two appends: "/" + std::string trips a false -Wrestrict in GCC 12 at -O3.
      text += '/';
      text += std::to_string(channel.max_users);
    }
    text += " here)";
    if (!channel.password.empty()) text += " [password]";
    if (!channel.permanent) text += " [temporary]";
    if (!channel.topic.empty()) text += "  " + shown(channel.topic);
    text += "\n";
  }
  return {true, text};
}

ConsoleReply configCommand(Server& server, const Words& args) {
  const std::string filter = args.empty() ? std::string() : toLowerAscii(args[0]);
  std::string text;
  for (const auto& [key, value] : server.store().listSettings()) {
    // The identity holds the secret key; permission defaults belong to "perm list".
    if (key == "identity" || key == "ticket_seen" || startsWith(key, "perm.")) continue;
    // The filter is a substring test on the key: "config pass" shows the password entry.
    if (!filter.empty() && key.find(filter) == std::string::npos) continue;
    std::string valueShown = shown(value);
    // The password value is never printed, only "(none)" or "(set)".
    if (key == "password") valueShown = value.empty() ? "(none)" : "(set)";
    text += "  " + padOrCut(shown(key), 22) + valueShown + "\n";
  }
  text += "\nChange with: set <key> <value>    (password takes - to clear)";
  return {true, text};
}

ConsoleReply historyCommand(Server& server, const Words& args) {
  // "server" is compared ignoring case below, so a channel named server in any case cannot be
  // chosen here.
  const std::string target = args.empty() ? std::string("server") : args[0];
  // A given count is clamped to 1..500; a word that is not a number parses as 0 and clamps to 1,
  // so "history lobby x" shows one message.
  const int64_t count = args.size() < 2
                            ? kDefaultHistoryShown
                            : std::clamp<int64_t>(parseInt64(args[1], 0), 1, kMaxHistoryShown);
  Store& store = server.store();
  // Starts as an empty list so read holds a value before either branch assigns it.
  StoreResult<std::vector<MessageRecord>> read = std::vector<MessageRecord>();
  if (toLowerAscii(target) == "server") {
    read = store.serverHistory(count, 0);
  } else {
    const Lookup<ChannelRecord> channel = store.findChannelByName(target);
    if (channel.failed()) return databaseReadFailure();
    if (!channel) return {false, "no channel called '" + target + "'"};
    read = store.channelHistory(channel->id, count, 0);
  }
  if (read.failed()) return databaseReadFailure();
  const std::vector<MessageRecord>& messages = *read;
  if (messages.empty()) return {true, "no messages stored"};
  std::string text;
  for (const MessageRecord& message : messages) {
    text += "  " + formatLocalTime(message.created) + "  <" + shown(message.sender_name) + "> " +
            shown(message.body) + "\n";
  }
  return {true, text};
}

}  // namespace sondaline
