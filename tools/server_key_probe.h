#pragma once

#include <cstdint>
#include <optional>

#include "base/encoding.h"
#include "protocol/endpoint.h"

namespace sondaline {

// Asks the server for a handshake challenge and returns the identity key it proves
// with its signature, without connecting (no Auth is sent, so the server keeps no
// state). Used to show which key a server now offers when it is not the remembered
// one. Empty when no validly signed challenge arrives within the timeout.
[[nodiscard]] std::optional<Bytes> probeServerKey(const Endpoint& server, int64_t timeoutMs);

}  // namespace sondaline
