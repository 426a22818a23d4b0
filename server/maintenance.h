#pragma once

#include <cstdint>
#include <optional>

namespace sondaline {

class AddressLimits;
class ClientTable;
class HandshakeGate;
class Store;

// A connected client holds one of the "max_users" places, so one that does not sign
// in within this time after its handshake is ended.
inline constexpr int64_t kSignInTimeoutMs = 15000;
inline constexpr int64_t kTickIntervalMs = 20;
inline constexpr int64_t kHourlyIntervalMs = 3600000;

// The periodic work of the network thread. Requires the server lock.
class Maintenance {
 public:
  // Every part must outlive the maintenance.
  Maintenance(Store& store, ClientTable& clients, HandshakeGate& gate, AddressLimits& limits)
      : store_(store), clients_(clients), gate_(gate), limits_(limits) {}

  // The first tick comes kTickIntervalMs after `now`.
  void start(int64_t now) { lastTickAt_ = now; }
  // Runs at most every 20 ms: services every Connection, rotates the key exchange,
  // drains flood meters, kicks idle users, ends clients that did not sign in within
  // 15 s, reaps, and at the first tick and hourly after it purges old messages and
  // expired bans.
  void tick(int64_t now);

 private:
  Store& store_;
  ClientTable& clients_;
  HandshakeGate& gate_;
  AddressLimits& limits_;
  int64_t lastTickAt_ = 0;
  // Empty until the first tick's upkeep.
  std::optional<int64_t> lastHourlyAt_;
  // "idle_kick_minutes" as last read, and when.
  std::optional<int64_t> idleSettingReadAt_;
  int64_t idleKickMinutes_ = 0;
};

}  // namespace sondaline
