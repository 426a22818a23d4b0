#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "protocol/connection.h"
#include "protocol/transport_budget.h"

namespace sondaline {

// "userupdated", "channellist" and "serverupdated" describe state, so a recipient that
// is slow to take its packets is sent the latest state later rather than every change
// now. Above either mark a recipient's state waits. The marks leave room below the
// Connection's limits for the largest channel list on top.
inline constexpr size_t kStateHighWaterBytes = size_t{96} << 10;
inline constexpr size_t kStateHighWaterFragments = 64;
// State also waits while the server's shared transport budget has less than this share
// (1/n) free, so that lists sent to many clients at once cannot exhaust it.
inline constexpr size_t kStateBudgetReserveDivisor = 4;
// Talking flips announced per speaker: a few a second, the latest state always last.
inline constexpr int64_t kTalkingAnnouncementsPerSecond = 4;
inline constexpr int64_t kTalkingAnnouncementBurst = 4;

// The state one recipient is owed. Each subject waits at most once and is built from the
// state of the moment it is sent, so newer state replaces older.
//
// Who is online is state too: a recipient that cannot take it now is owed the users who
// left ("userleft", sent first) and those who came ("userjoined", built when sent). A
// user who came and went while the recipient waited is never announced to it at all.
// Once anything of the membership waits, later changes wait behind it, so they arrive
// in order.
struct PendingState {
  bool serverInfo = false;
  bool channelList = false;
  // Subjects of "userupdated": clid to session, since a clid is reused by later users.
  std::unordered_map<uint16_t, uint64_t> users;
  // Users this recipient has not been told about yet: clid to session.
  std::unordered_map<uint16_t, uint64_t> joined;
  // Users it was told about who have left since: clid to the "userleft" text.
  std::unordered_map<uint16_t, std::string> left;

  [[nodiscard]] bool membershipWaits() const { return !joined.empty() || !left.empty(); }
  [[nodiscard]] bool empty() const {
    return !serverInfo && !channelList && users.empty() && !membershipWaits();
  }
};

// True when a recipient on this Connection may be sent state now.
[[nodiscard]] inline bool belowStateHighWater(const Connection& connection) {
  return connection.sendQueueBytes() < kStateHighWaterBytes &&
         connection.inFlightCount(0) < kStateHighWaterFragments;
}

}  // namespace sondaline
