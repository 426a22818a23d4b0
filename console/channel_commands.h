#pragma once

#include "console/console.h"
#include "console/console_helpers.h"

namespace sondaline {

// channel list | add | remove | rename | topic | password | limit. Requires
// serverLock; changes are stored, then the channel list goes to everyone.
[[nodiscard]] ConsoleReply channelCommand(Server& server, const Words& args);

}  // namespace sondaline
