/*
 * Applies each per-address limit by turning the endpoint into its AddressKey and asking that
 * limit's table; everything passes while the limits are switched off.
 */
#include "server/address_limits.h"

#include <optional>

#include "server/address_key.h"

namespace sondaline {

bool AddressLimits::allowHandshake(const Endpoint& from, int64_t now) {
  if (!enabled_) return true;
  const std::optional<AddressKey> key = addressKeyOf(from);
  // An endpoint without a key is refused rather than let through unlimited.
  return key && handshake_.allow(*key, now);
}

bool AddressLimits::allowPasswordCheck(const Endpoint& from, int64_t now) {
  if (!enabled_) return true;
  const std::optional<AddressKey> key = addressKeyOf(from);
  return key && password_.allow(*key, now);
}

bool AddressLimits::allowNewIdentity(const Endpoint& from, int64_t now) {
  if (!enabled_) return true;
  const std::optional<AddressKey> key = addressKeyOf(from);
  return key && newIdentity_.allow(*key, now);
}

bool AddressLimits::allowStoredMessage(const Endpoint& from, int64_t now) {
  if (!enabled_) return true;
  const std::optional<AddressKey> key = addressKeyOf(from);
  // By short-circuit, the server bucket is charged only after the address's bucket allows, so one
  // address cannot drain the server budget beyond its own rate.
  return key && storedMessage_.allow(*key, now) && serverStoredMessages_.take(now);
}

bool AddressLimits::allowServerWideChat(int64_t now) {
  return !enabled_ || serverWideChat_.take(now);
}

// The server-wide buckets hold no per-address entries, so only the four tables are swept.
void AddressLimits::evictIdle(int64_t now) {
  handshake_.evictIdle(now);
  password_.evictIdle(now);
  newIdentity_.evictIdle(now);
  storedMessage_.evictIdle(now);
}

}  // namespace sondaline
