/*
 * Client-side handshake helpers without I/O: each wraps a shared routine, sealing with the
 * client's direction, opening with the server's, and building the signed parts and the Auth from a
 * Challenge.
 */
#include "client/handshake.h"

#include "crypto/proof_of_work.h"

namespace sondaline {

Bytes sealHandshakePayload(std::span<const uint8_t> payload) {
  return sealHandshakePacket(kClientDirection, payload);
}

std::optional<Bytes> openHandshakePacket(std::span<const uint8_t> datagram) {
  return openHandshakePacket(kServerDirection, datagram);
}

// Verifies with the key the challenge itself carries; tying it to a known server key is left to
// the caller.
bool challengeSignatureValid(const HandshakeChallenge& challenge) {
  return verifyDetached(
      serverSignedPart(challenge.clientNonce, challenge.serverNonce, challenge.serverKeyExchange),
      challenge.signature, challenge.serverIdentity);
}

// Counts up from 0 with no bound of its own, so the caller must cap `bits`.
uint64_t solveProofOfWork(std::span<const uint8_t> cookie, int bits) {
  uint64_t nonce = 0;
  while (!proofOfWorkOk(cookie, nonce, bits)) ++nonce;
  return nonce;
}

Bytes buildAuthPayload(const HandshakeChallenge& challenge, uint64_t workNonce,
                       const KeyExchangePair& keyExchange, const Identity& identity) {
  // The signed part covers both key-exchange keys and both nonces, which binds this Auth to the
  // one challenge it answers.
  const Bytes signedPart = clientSignedPart(challenge.clientNonce, challenge.serverNonce,
                                            keyExchange.publicKey, challenge.serverKeyExchange);
  HandshakeAuth auth;
  auth.clientNonce = challenge.clientNonce;
  auth.serverNonce = challenge.serverNonce;
  auth.cookie = challenge.cookie;
  auth.workNonce = workNonce;
  auth.clientKeyExchange = keyExchange.publicKey;
  auth.clientIdentity = identity.publicKey;
  auth.signature =
      signDetached(signedPart, identity.secretKey).value_or(Bytes(kHandshakeSignatureSize, 0));
  return buildAuthPayload(auth);
}

}  // namespace sondaline
