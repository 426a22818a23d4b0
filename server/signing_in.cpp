/*
 * Tracks peers that are past the handshake but not yet signed in. It counts clients by sign-in
 * state and decides whether a new peer's address still has a place in the signing-in pool. It also
 * keeps the cookies of admitted Auths in two generations, a current and a previous set, which
 * rotate() shifts along.
 */
#include "server/signing_in.h"

#include "server/address_key.h"
#include "server/client_table.h"

namespace sondaline {
namespace {

// The raw bytes become a std::string so the unordered sets can hash and compare whole cookies,
// zero bytes included.
std::string keyOf(std::span<const uint8_t> cookie) {
  return std::string(cookie.begin(), cookie.end());
}

}  // namespace

size_t signedInCount(const ClientTable& clients) {
  size_t count = 0;
  for (const auto& [clid, client] : clients) {
    if (client->joined && !client->leaving) ++count;
  }
  return count;
}

size_t signingInCount(const ClientTable& clients) {
  size_t count = 0;
  for (const auto& [clid, client] : clients) {
    if (!client->joined && !client->leaving) ++count;
  }
  return count;
}

bool signingInPoolFull(const ClientTable& clients, const Endpoint& from) {
  const std::optional<AddressKey> key = addressKeyOf(from);
  // A peer whose endpoint yields no address key is treated as finding the pool full.
  if (!key) return true;
  size_t total = 0;
  size_t sameAddress = 0;
  for (const auto& [clid, client] : clients) {
    if (client->joined || client->leaving) continue;
    ++total;
    if (addressKeyOf(client->endpoint) == key) ++sameAddress;
  }
  // Example: with four peers from one address already signing in, a fifth from it is refused; with
  // three, it gets a place.
  return total >= kSigningInPoolSize || sameAddress >= kSigningInPerAddress;
}

bool AdmittedCookies::seen(std::span<const uint8_t> cookie) const {
  const std::string key = keyOf(cookie);
  return current_.contains(key) || previous_.contains(key);
}

bool AdmittedCookies::admit(std::span<const uint8_t> cookie) {
  // The size is checked before insert, so even an already known cookie is refused once the set is
  // full.
  if (current_.size() >= kCapacity) return false;
  current_.insert(keyOf(cookie));
  return true;
}

void AdmittedCookies::rotate() {
  previous_ = std::move(current_);
  // A moved-from set has no guaranteed contents, so clearing it leaves current_ certainly empty.
  current_.clear();
}

}  // namespace sondaline
