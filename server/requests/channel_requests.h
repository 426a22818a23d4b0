#pragma once

#include <cstdint>

#include "server/client.h"
#include "server/request.h"
#include "server/server_context.h"

namespace sondaline {

// "joinchannel", "createchannel", "deletechannel" and "renamechannel". A password
// (join into a locked channel, create with one) is checked or hashed on the password
// worker and the request finishes when it is back.
void handleJoinChannel(Request& request);
void handleCreateChannel(Request& request);
void handleDeleteChannel(Request& request);
void handleRenameChannel(Request& request);

// Changes the client's channel, announces "usermoved" and sends the new channel's
// history. Checks no permission or limit; callers do. Nothing for a client that is
// leaving or already there. Requires the server lock.
void moveClient(ServerContext& context, Client& client, int64_t cid);

}  // namespace sondaline
