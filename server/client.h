#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "protocol/command.h"
#include "protocol/connection.h"
#include "protocol/endpoint.h"
#include "server/state_announcements.h"
#include "server/token_bucket.h"
#include "storage/permission_table.h"

namespace sondaline {

// The code carried in "userleft".
enum class LeaveReason : int32_t {
  Left = 0,
  ConnectionLost = 1,
  Kicked = 2,
  Banned = 3,
};

// Voice packets relayed per speaker: 100 a second (10 ms frames) with a burst of 50.
inline constexpr int64_t kVoicePacketsPerSecond = 100;
inline constexpr int64_t kVoicePacketBurst = 50;

// What a client may do beyond its permission bits. Stored as users.is_admin.
enum class Role : int32_t {
  User = 0,
  Admin = 1,  // every permission, plus kick and ban; lifts channel passwords and limits
};

// The server's record of one peer that completed the handshake. Owned by the
// Server's client table; every field requires the server lock.
//
// Stages: connected (after the handshake; only "clientinit" is accepted), signed in
// (`joined`), leaving (after disconnectClient; nothing more is sent or dispatched)
// until reapClients destroys it.
struct Client {
  uint16_t clid = 0;  // never 0 for a live client
  // Unique for the server's lifetime, unlike the clid, which is reused: a password check
  // that finishes later finds its client by both.
  uint64_t session = 0;
  int64_t userId = 0;
  std::string uid;   // identity fingerprint, or "steam:" + id after a Steam sign-in
  std::string name;  // non-empty once joined
  std::unique_ptr<Connection> connection;
  Endpoint endpoint;  // its key in the endpoint table
  uint32_t perms = 0;
  Role role = Role::User;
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
  // A request of this client waits for a password check; later requests wait in
  // `held` so the replies keep the order of the requests.
  bool awaitingCheck = false;
  std::deque<Command> held;
  // State owed to this client while its send queue is high (see PendingState).
  PendingState pendingState;
  // The talking value the others were last told, and the pace of telling them.
  bool talkingAnnounced = false;
  TokenBucket talkingAnnouncements{kTalkingAnnouncementsPerSecond, kTalkingAnnouncementBurst};
  // Voice packets this client may have relayed; the excess is dropped unrelayed.
  TokenBucket voicePackets{kVoicePacketsPerSecond, kVoicePacketBurst};

  [[nodiscard]] bool isAdmin() const { return role == Role::Admin; }
  // True for an administrator or when the permission's bit is set.
  [[nodiscard]] bool may(int32_t permission) const {
    if (isAdmin()) return true;
    if (permission < 0 || permission > 31) return false;
    return (perms & (uint32_t{1} << static_cast<uint32_t>(permission))) != 0;
  }

  // The channel: 0 before sign-in and from the start of the departure. Set only
  // through the table's ChannelMembers (ClientTable::moveToChannel), so it always
  // matches the member lists.
  [[nodiscard]] int64_t cid() const { return cid_; }

 private:
  friend class ChannelMembers;
  int64_t cid_ = 0;
  size_t memberSlot_ = 0;  // index in the member list of cid_
};

}  // namespace sondaline
