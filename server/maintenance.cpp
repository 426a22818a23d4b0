#include "server/maintenance.h"

#include <algorithm>
#include <limits>

#include "server/address_limits.h"
#include "server/client_table.h"
#include "server/handshake_gate.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr int64_t kFloodDecayIntervalMs = 1000;
constexpr double kFloodDecayStep = 5.0;
constexpr int64_t kIdleSettingReadIntervalMs = 1000;

}  // namespace

void Maintenance::tick(int64_t now) {
  if (now - lastTickAt_ < kTickIntervalMs) return;
  lastTickAt_ = now;
  gate_.rotateKeyExchange(now);
  limits_.evictIdle(now);
  // The limit counts in minutes, so reading it once a second is soon enough and
  // keeps a database query out of most ticks.
  if (!idleSettingReadAt_ || now - *idleSettingReadAt_ >= kIdleSettingReadIntervalMs) {
    idleSettingReadAt_ = now;
    idleKickMinutes_ = store_.getInt(settings::kIdleKickMinutes);
  }
  const int64_t idleMinutes = idleKickMinutes_;
  // A huge setting means "practically never", not an overflow.
  const int64_t idleLimitMs = idleMinutes > std::numeric_limits<int64_t>::max() / 60000
                                  ? std::numeric_limits<int64_t>::max()
                                  : idleMinutes * 60000;

  // Departures only set flags here; the table changes in reapClients after the loop.
  for (auto& [clid, client] : clients_) {
    if (client->connection) client->connection->service();
    if (client->floodLevel > 0 && now - client->floodDecayAt >= kFloodDecayIntervalMs) {
      client->floodLevel = std::max(client->floodLevel - kFloodDecayStep, 0.0);
      client->floodDecayAt = now;
    }
    if (idleMinutes > 0 && client->joined && !client->isAdmin() &&
        now - client->lastActivity > idleLimitMs) {
      clients_.disconnectClient(clid, LeaveReason::Kicked, "idle too long");
    }
    // An unsigned peer holds a "max_users" place; without this it could keep it for as
    // long as it keeps its Connection alive.
    if (!client->joined && now - client->handshakeAt > kSignInTimeoutMs) {
      clients_.disconnectClient(clid, LeaveReason::ConnectionLost, "sign-in timed out");
    }
  }
  clients_.reapClients(now);
  clients_.flushState(now);

  // The first tick runs it too: a restart must not wait an hour (and the monotonic
  // clock of a machine that just booted is below one hour) to end expired bans.
  if (!lastHourlyAt_ || now - *lastHourlyAt_ > kHourlyIntervalMs) {
    lastHourlyAt_ = now;
    // Failures are logged by the store; the next hour tries again.
    (void)store_.purgeMessages(store_.getInt(settings::kChatRetentionDays));
    (void)store_.expireBans();
  }
}

}  // namespace sondaline
