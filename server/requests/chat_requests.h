#pragma once

#include "server/request.h"

namespace sondaline {

// "chat": stores the message, then delivers it to its scope (private, channel or
// server). A message the store refuses is answered ErrorFailed and not delivered.
void handleChat(Request& request);

}  // namespace sondaline
