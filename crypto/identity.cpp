/*
 * Ed25519 identities built on libsodium: generate makes a key pair, parse and toText convert the
 * "SDID1:secret:counter" text form, keysMatch checks the public key against the secret key's seed,
 * and the free functions fingerprint public keys and make or check detached signatures. The secret
 * key's last 32 bytes are the public key, which parse copies instead of deriving it.
 */
#include "crypto/identity.h"

#include <sodium.h>

#include <vector>

#include "base/text.h"
#include "crypto/sodium_init.h"

namespace sondaline {

namespace {

constexpr std::string_view kPrefix = "SDID1";
constexpr size_t kFingerprintHashSize = 20;

// These asserts tie the header's fixed sizes to libsodium's, so the size checks below match what
// the library writes.
static_assert(kSignPublicKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kSignSecretKeySize == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureSize == crypto_sign_BYTES);

}  // namespace

Identity Identity::generate() {
  (void)sodiumReady();
  Identity identity;
  identity.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
  identity.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(identity.publicKey.data(), identity.secretKey.data());
  return identity;
}

std::optional<Identity> Identity::parse(std::string_view text) {
  const std::vector<std::string> parts = splitText(text, ':', true);
  if (parts.size() < 3 || parts[0] != kPrefix) return std::nullopt;
  Bytes secret = base64Decode(parts[1]);
  if (secret.size() != kSignSecretKeySize) return std::nullopt;
  Identity identity;
  // The public key is copied from the secret key's tail before the secret is moved, since the move
  // leaves `secret` unusable.
  identity.publicKey.assign(secret.begin() + kSignPublicKeySize, secret.end());
  identity.secretKey = std::move(secret);
  identity.counter = parseUint64(parts[2], 0);
  return identity;
}

std::string Identity::toText() const {
  return std::string(kPrefix) + ":" + base64Encode(secretKey) + ":" + std::to_string(counter);
}

bool Identity::keysMatch() const {
  if (publicKey.size() != kSignPublicKeySize || secretKey.size() != kSignSecretKeySize) {
    return false;
  }
  (void)sodiumReady();
  Bytes derivedPublic(crypto_sign_PUBLICKEYBYTES);
  Bytes derivedSecret(crypto_sign_SECRETKEYBYTES);
  // The secret key starts with its 32-byte seed.
  if (crypto_sign_seed_keypair(derivedPublic.data(), derivedSecret.data(), secretKey.data()) != 0) {
    return false;
  }
  const bool match = sodium_memcmp(derivedPublic.data(), publicKey.data(), kSignPublicKeySize) == 0;
  // The derived secret is a copy of key material, so it is wiped before the buffer is freed.
  sodium_memzero(derivedSecret.data(), derivedSecret.size());
  return match;
}

std::string identityFingerprint(std::span<const uint8_t> publicKey) {
  // Hashes the base64 text, not the raw key, so the same uid comes out wherever the
  // key travelled as text.
  const std::string keyText = base64Encode(publicKey);
  Bytes digest(kFingerprintHashSize);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(keyText.data()),
                     keyText.size(), nullptr, 0);
  // A 20-byte digest in base64 gives the 28 characters the header promises.
  return base64Encode(digest);
}

std::optional<Bytes> signDetached(std::span<const uint8_t> message,
                                  std::span<const uint8_t> secretKey) {
  if (secretKey.size() != kSignSecretKeySize) return std::nullopt;
  Bytes signature(crypto_sign_BYTES);
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           secretKey.data()) != 0) {
    return std::nullopt;
  }
  return signature;
}

bool verifyDetached(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                    std::span<const uint8_t> publicKey) {
  // Lengths are checked first so libsodium never reads past a short span.
  if (signature.size() != kSignatureSize || publicKey.size() != kSignPublicKeySize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

}  // namespace sondaline
