#include "crypto/key_exchange.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace sondaline {

namespace {

static_assert(kKeyExchangeKeySize == crypto_kx_PUBLICKEYBYTES);
static_assert(kKeyExchangeKeySize == crypto_kx_SECRETKEYBYTES);
static_assert(kSessionKeySize == crypto_kx_SESSIONKEYBYTES);

bool sizesOk(const KeyExchangePair& own, std::span<const uint8_t> peerPublicKey) {
  return own.publicKey.size() == kKeyExchangeKeySize &&
         own.secretKey.size() == kKeyExchangeKeySize && peerPublicKey.size() == kKeyExchangeKeySize;
}

}  // namespace

KeyExchangePair makeKeyExchangePair() {
  (void)sodiumReady();
  KeyExchangePair pair;
  pair.publicKey.resize(crypto_kx_PUBLICKEYBYTES);
  pair.secretKey.resize(crypto_kx_SECRETKEYBYTES);
  crypto_kx_keypair(pair.publicKey.data(), pair.secretKey.data());
  return pair;
}

std::optional<SessionKeys> serverSessionKeys(const KeyExchangePair& server,
                                             std::span<const uint8_t> clientPublicKey) {
  if (!sizesOk(server, clientPublicKey)) return std::nullopt;
  SessionKeys keys;
  keys.receiveKey.resize(kSessionKeySize);
  keys.transmitKey.resize(kSessionKeySize);
  // Fails for a peer key that yields the all-zero shared secret.
  if (crypto_kx_server_session_keys(keys.receiveKey.data(), keys.transmitKey.data(),
                                    server.publicKey.data(), server.secretKey.data(),
                                    clientPublicKey.data()) != 0) {
    return std::nullopt;
  }
  return keys;
}

std::optional<SessionKeys> clientSessionKeys(const KeyExchangePair& client,
                                             std::span<const uint8_t> serverPublicKey) {
  if (!sizesOk(client, serverPublicKey)) return std::nullopt;
  SessionKeys keys;
  keys.receiveKey.resize(kSessionKeySize);
  keys.transmitKey.resize(kSessionKeySize);
  if (crypto_kx_client_session_keys(keys.receiveKey.data(), keys.transmitKey.data(),
                                    client.publicKey.data(), client.secretKey.data(),
                                    serverPublicKey.data()) != 0) {
    return std::nullopt;
  }
  return keys;
}

}  // namespace sondaline
