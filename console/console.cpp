/*
 * Maps the first word of an operator's line to a handler through a fixed table and runs it,
 * normally under the server lock. execute trims and splits the line, lowercases the command word,
 * removes it from the words, and scans the table in order against up to three spellings per entry.
 * Entries marked Locking::ByHandler are called directly because their handlers take the lock
 * themselves; every other handler runs inside Server::withLock.
 */
#include "console/console.h"

#include <array>
#include <initializer_list>
#include <mutex>

#include "base/text.h"
#include "console/admin_commands.h"
#include "console/channel_commands.h"
#include "console/console_helpers.h"
#include "console/listing_commands.h"
#include "console/moderation_commands.h"
#include "console/settings_commands.h"
#include "server/server.h"

namespace sondaline {
namespace {

// Lines end with a line feed; descriptions start in the 37th column.
constexpr std::string_view kHelpText = R"(Commands:
  help                              this text
  status                            uptime, users online, channels
  who                               who is connected right now
  users [n]                         everyone the server has seen

  admin list                        who is an admin
  admin add <user>                  make someone an admin
  admin remove <user>               take it away

  perm list                         permissions and their defaults
  perm set <perm> <on|off>          change the default for everyone
  perm user <user> <perm> <on|off|clear>   override it for one person
  perm show <user>                  what one person can actually do

  kick <user> [reason]
  ban <user> [seconds] [reason]     0 seconds, or omitted, is permanent
  ban ip <address> [seconds] [reason]
  unban <id>
  bans                              list bans
  move <user> <channel>             move someone to a channel

  channels                          list channels
  channel add <name> [topic]
  channel remove <name>
  channel rename <old> <new>
  channel topic <name> <topic>
  channel password <name> <password|->      - clears it
  channel limit <name> <n>          0 for no limit

  config                            every setting
  set <key> <value>                 change one (see config for keys)
  say <message>                     announce to everyone
  history [channel|server] [n]      show stored chat
  stop                              shut the server down
)";

using Handler = ConsoleReply (*)(Server&, const Words&);

// Whether execute holds the server lock around the handler. A handler that hashes a
// password takes the lock itself, after hashing, so clients are not kept waiting.
enum class Locking { ByConsole, ByHandler };

struct CommandEntry {
  std::array<std::string_view, 3> words;  // unused places stay empty
  Handler handler;
  // Defaults to ByConsole, so only entries that name ByHandler explicitly are called without the
  // lock.
  Locking locking = Locking::ByConsole;
};

ConsoleReply helpCommand(Server&, const Words&) {
  return {true, std::string(kHelpText)};
}

ConsoleReply channelsCommand(Server& server, const Words&) {
  // Passes {"list"} as the arguments, so channelCommand takes its list branch; channelCommand
  // takes the lock itself, which is why this entry is marked ByHandler.
  return channelCommand(server, {"list"});
}

ConsoleReply stopCommand(Server& server, const Words&) {
  // The reply "stopping" is returned right after the request is made.
  server.requestStop();
  return {true, "stopping"};
}

// Matched in this order; aliases share a handler.
constexpr CommandEntry kCommands[] = {
    {{"help", "?"}, helpCommand},
    {{"status"}, statusCommand},
    {{"who", "online"}, whoCommand},
    {{"users"}, usersCommand},
    {{"admin"}, adminCommand},
    {{"perm", "perms"}, permCommand},
    {{"kick"}, kickCommand},
    {{"ban"}, banCommand},
    {{"unban"}, unbanCommand},
    {{"bans"}, bansCommand},
    {{"channel"}, channelCommand, Locking::ByHandler},
    {{"channels"}, channelsCommand, Locking::ByHandler},
    {{"set"}, setCommand, Locking::ByHandler},
    {{"config", "get"}, configCommand},
    {{"say"}, sayCommand},
    {{"history"}, historyCommand},
    {{"move"}, moveCommand},
    {{"stop", "quit", "exit"}, stopCommand},
};

}  // namespace

std::string_view Console::helpText() {
  return kHelpText;
}

ConsoleReply Console::execute(std::string_view line) {
  const std::string trimmed = trimBlanks(line);
  // Blank or whitespace-only input returns the default reply, ok with empty text, which prints
  // nothing.
  if (trimmed.empty()) return {};
  Words words = splitWords(trimmed);
  // A line of nothing but quotes, such as two double quotes, trims to non-empty text yet splits
  // into no words.
  if (words.empty()) return {};
  const std::string command = toLowerAscii(words.front());
  // Handlers receive only their arguments: "perm show x" reaches permCommand as {"show", "x"}.
  words.erase(words.begin());
  for (const CommandEntry& entry : kCommands) {
    for (const std::string_view word : entry.words) {
      // Unused slots are empty and are skipped; the command is compared lowercased, so "HELP"
      // finds help.
      if (word.empty() || word != command) continue;
      // Returning from inside both loops means the first matching entry in table order wins.
      if (entry.locking == Locking::ByHandler) return entry.handler(server_, words);
      return server_.withLock([&](Server& server) { return entry.handler(server, words); });
    }
  }
  return {false, "unknown command '" + command + "'. Try help."};
}

}  // namespace sondaline
