#pragma once

#include <cstdint>
#include <string_view>

#include "server/client.h"
#include "server/request.h"
#include "server/server_context.h"

namespace sondaline {

// "history": one page of stored chat.
void handleHistory(Request& request);

// Sends one "history" (also with no message) of scope 1 (with partnerUid), 2 (of
// channel cid) or 3. False, sending nothing, when the messages cannot be read.
// Requires the server lock.
[[nodiscard]] bool sendHistory(ServerContext& context, Client& client, int32_t scope, int64_t cid,
                               std::string_view partnerUid, int64_t limit, int64_t before);

}  // namespace sondaline
