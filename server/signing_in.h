#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "protocol/endpoint.h"

namespace sondaline {

class ClientTable;

// Peers past the handshake that have not signed in hold no "max_users" place: they have
// a small pool of their own, a few places per address (IPv4 address or IPv6 /64), and
// the sign-in deadline of the maintenance tick.
inline constexpr size_t kSigningInPoolSize = 64;
inline constexpr size_t kSigningInPerAddress = 4;
inline constexpr std::string_view kSigningInFullText =
    "too many connections are signing in; try again shortly";

// Clients that are signed in and not leaving: what "max_users" counts.
[[nodiscard]] size_t signedInCount(const ClientTable& clients);
// Clients that are neither signed in nor leaving.
[[nodiscard]] size_t signingInCount(const ClientTable& clients);
// True when a new peer from `from` finds its place in the pool taken: the pool or its
// address's share of it is full.
[[nodiscard]] bool signingInPoolFull(const ClientTable& clients, const Endpoint& from);

// The cookies of Auths that were admitted, so that a replayed Auth (from any port of the
// same address, which the cookie cannot tell apart) makes nothing new. A cookie is good
// while its key-exchange pair is current or previous, so each set lives as long as its
// pair and rotate() drops the older one.
class AdmittedCookies {
 public:
  // Remembered per pair at most; past this, admit() refuses until the next rotation.
  static constexpr size_t kCapacity = 65536;

  // True when `cookie` was admitted before.
  [[nodiscard]] bool seen(std::span<const uint8_t> cookie) const;
  // Remembers `cookie`; false (nothing remembered) when the set of the current pair is
  // full, and the Auth is then refused.
  [[nodiscard]] bool admit(std::span<const uint8_t> cookie);
  // The key-exchange pair rotated: cookies of the pair now dropped are forgotten.
  void rotate();

 private:
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

}  // namespace sondaline
