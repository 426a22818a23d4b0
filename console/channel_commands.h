#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// channel list | add | remove | rename | topic | password | limit. Changes are
// stored, then the channel list goes to everyone. Takes the server lock itself, after
// hashing a new password: called with the lock held, the hash would hold every
// client up.
[[nodiscard]] ConsoleReply channelCommand(Server& server, const Words& args);

}  // namespace sondaline
