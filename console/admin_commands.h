#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// The commands that decide who may do what. They require the server lock, store every
// change before replying, and refresh the rights of connected clients it touches.

// admin list | add <user> | remove <user>
[[nodiscard]] ConsoleReply adminCommand(Server& server, const Words& args);
// perm list | set <perm> <on|off> | user <user> <perm> <on|off|clear> | show <user>
[[nodiscard]] ConsoleReply permCommand(Server& server, const Words& args);

}  // namespace sondaline
