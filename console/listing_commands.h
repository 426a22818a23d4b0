#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// The read-only commands. Each requires the server lock and changes nothing.

// Server name and port, uptime, clients online, channels, users, messages, password.
[[nodiscard]] ConsoleReply statusCommand(Server& server, const Words& args);
// One line per signed-in client.
[[nodiscard]] ConsoleReply whoCommand(Server& server, const Words& args);
// The most recently seen users; the count is the first argument (30 by default).
[[nodiscard]] ConsoleReply usersCommand(Server& server, const Words& args);
// Every stored ban, ended ones marked.
[[nodiscard]] ConsoleReply bansCommand(Server& server, const Words& args);
// One line per channel with its occupancy.
[[nodiscard]] ConsoleReply channelListCommand(Server& server, const Words& args);
// The settings whose key contains the optional filter; keys and perm. defaults
// that are shown elsewhere or secret are left out.
[[nodiscard]] ConsoleReply configCommand(Server& server, const Words& args);
// Stored server-wide or channel chat: [channel|server] [n].
[[nodiscard]] ConsoleReply historyCommand(Server& server, const Words& args);

}  // namespace sondaline
