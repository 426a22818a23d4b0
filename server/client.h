#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/connection.h"
#include "protocol/endpoint.h"

namespace sondaline {

// The code carried in "userleft".
enum class LeaveReason : int32_t {
  Left = 0,
  ConnectionLost = 1,
  Kicked = 2,
  Banned = 3,
};

// The server's record of one peer that completed the handshake. Owned by the
// Server's client table; every field requires serverLock.
//
// Stages: connected (after the handshake; only "clientinit" is accepted), signed in
// (`joined`), leaving (after disconnectClient; nothing more is sent or dispatched)
// until reapClients destroys it.
struct Client {
  uint16_t clid = 0;  // never 0 for a live client
  int64_t userId = 0;
  std::string uid;   // identity fingerprint, or "steam:" + id after a Steam sign-in
  std::string name;  // non-empty once joined
  int64_t cid = 0;   // 0 before sign-in
  std::unique_ptr<Connection> connection;
  Endpoint endpoint;  // its key in the endpoint table
  uint32_t perms = 0;
  int32_t role = 0;  // 1 = administrator
  bool micMuted = false;
  bool speakersMuted = false;
  bool away = false;
  bool talking = false;
  bool joined = false;
  bool leaving = false;
  int64_t removeAt = 0;      // monotonic ms; when a leaving client may be destroyed
  int64_t connectedAt = 0;   // Unix seconds
  int64_t handshakeAt = 0;   // monotonic ms; bounds the time allowed for signing in
  int64_t lastActivity = 0;  // monotonic ms of the last request or voice packet
  double floodLevel = 0.0;
  int64_t floodDecayAt = 0;  // monotonic ms of the last flood decay
};

}  // namespace sondaline
