#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// The commands that act on people and on server-wide chat. They require the server lock.

// kick <user> [reason]
[[nodiscard]] ConsoleReply kickCommand(Server& server, const Words& args);
// ban <user> [seconds] [reason] | ban ip <address> [seconds] [reason]. Stores the ban,
// then disconnects every client it hits.
[[nodiscard]] ConsoleReply banCommand(Server& server, const Words& args);
// unban <id>
[[nodiscard]] ConsoleReply unbanCommand(Server& server, const Words& args);
// move <user> <channel>; ignores the channel's password and limit.
[[nodiscard]] ConsoleReply moveCommand(Server& server, const Words& args);
// say <message>: stored and sent to everyone as server-wide chat from "server".
[[nodiscard]] ConsoleReply sayCommand(Server& server, const Words& args);

}  // namespace sondaline
