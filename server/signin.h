#pragma once

#include "protocol/command.h"
#include "server/client.h"
#include "server/server_context.h"

namespace sondaline {

// "clientinit": a Steam ticket or the required absence of one, the name, then the
// server password (checked on the password worker). Every refusal is an "error"
// without return code followed by the client's departure. Requires the server lock.
void handleClientInit(ServerContext& context, Client& client, const Command& request);

}  // namespace sondaline
