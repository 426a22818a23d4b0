#pragma once

#include "server/request.h"

namespace sondaline {

// "kick" and "ban" by an administrator of a signed-in user who is not one.
void handleKick(Request& request);
void handleBan(Request& request);

}  // namespace sondaline
