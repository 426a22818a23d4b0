/*
 * Derives per-direction session keys through libsodium's crypto_kx exchange. makeKeyExchangePair
 * creates a fresh pair. serverSessionKeys and clientSessionKeys share one helper, which checks
 * every size before calling the side-specific derivation function.
 */
#include "crypto/key_exchange.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace sondaline {

namespace {

// A change to kKeyExchangeKeySize or kSessionKeySize now fails to compile instead of leaving
// buffers of a size libsodium does not expect.
static_assert(kKeyExchangeKeySize == crypto_kx_PUBLICKEYBYTES);
static_assert(kKeyExchangeKeySize == crypto_kx_SECRETKEYBYTES);
static_assert(kSessionKeySize == crypto_kx_SESSIONKEYBYTES);

// crypto_kx_server_session_keys or crypto_kx_client_session_keys: (rx, tx, own public
// key, own secret key, peer public key).
using SessionKeysFunction = int (*)(unsigned char*, unsigned char*, const unsigned char*,
                                    const unsigned char*, const unsigned char*);

std::optional<SessionKeys> sessionKeys(SessionKeysFunction derive, const KeyExchangePair& own,
                                       std::span<const uint8_t> peerPublicKey) {
  // These checks let the raw pointers below be read for exactly 32 bytes each; a short peer key
  // yields nullopt instead of an overread.
  if (own.publicKey.size() != kKeyExchangeKeySize || own.secretKey.size() != kKeyExchangeKeySize ||
      peerPublicKey.size() != kKeyExchangeKeySize) {
    return std::nullopt;
  }
  SessionKeys keys;
  // Both buffers are sized before the call because the derive function writes kSessionKeySize
  // bytes into each.
  keys.receiveKey.resize(kSessionKeySize);
  keys.transmitKey.resize(kSessionKeySize);
  // Fails for a peer key that yields the all-zero shared secret.
  if (derive(keys.receiveKey.data(), keys.transmitKey.data(), own.publicKey.data(),
             own.secretKey.data(), peerPublicKey.data()) != 0) {
    return std::nullopt;
  }
  return keys;
}

}  // namespace

KeyExchangePair makeKeyExchangePair() {
  (void)sodiumReady();
  KeyExchangePair pair;
  pair.publicKey.resize(crypto_kx_PUBLICKEYBYTES);
  pair.secretKey.resize(crypto_kx_SECRETKEYBYTES);
  // Each call fills both buffers with a new random pair.
  crypto_kx_keypair(pair.publicKey.data(), pair.secretKey.data());
  return pair;
}

std::optional<SessionKeys> serverSessionKeys(const KeyExchangePair& server,
                                             std::span<const uint8_t> clientPublicKey) {
  // The function pointer is the only difference between the two sides, so both get the same size
  // checks.
  return sessionKeys(crypto_kx_server_session_keys, server, clientPublicKey);
}

std::optional<SessionKeys> clientSessionKeys(const KeyExchangePair& client,
                                             std::span<const uint8_t> serverPublicKey) {
  return sessionKeys(crypto_kx_client_session_keys, client, serverPublicKey);
}

}  // namespace sondaline
