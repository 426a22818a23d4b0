#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// set <key> <value>: validates, clamps and stores one setting; the server name,
// message of the day and user limit are pushed to connected clients. Passwords are
// stored only as their hash. Takes the server lock itself, after hashing: called
// with the lock held, the hash would hold every client up.
[[nodiscard]] ConsoleReply setCommand(Server& server, const Words& args);

}  // namespace sondaline
