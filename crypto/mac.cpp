/*
 * Computes a libsodium crypto_auth tag over a message and compares tags in time that does not
 * depend on their contents.
 */
#include "crypto/mac.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace sondaline {

static_assert(kMacSize == crypto_auth_BYTES);

Bytes computeMac(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, crypto_auth_KEYBYTES> fullKey{};
  // At most 32 key bytes are copied: a 16-byte key fills the first 16 and leaves the rest zero.
  std::copy_n(key.begin(), std::min(key.size(), fullKey.size()), fullKey.begin());
  Bytes mac(crypto_auth_BYTES);
  crypto_auth(mac.data(), message.data(), message.size(), fullKey.data());
  // Wipes the padded key copy before it leaves the stack.
  sodium_memzero(fullKey.data(), fullKey.size());
  return mac;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sondaline
