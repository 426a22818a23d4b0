#pragma once

#include "protocol/command.h"
#include "server/client.h"
#include "server/server_context.h"

namespace sondaline {

// The target of every client Connection's onCommand: meters the client and runs the
// handler of the request's name (see the table in dispatch.cpp). While the client
// waits for a password check, the request is held and runs after it. Requires the
// server lock.
void dispatchRequest(ServerContext& context, Client& client, const Command& request);

// Called when a password continuation has run for `client`: ends the wait and runs
// the requests held meanwhile, in order, until one waits again.
void resumeAfterCheck(ServerContext& context, Client& client);

}  // namespace sondaline
