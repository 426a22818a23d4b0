#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace sondaline {

inline constexpr size_t kSignPublicKeySize = 32;
inline constexpr size_t kSignSecretKeySize = 64;
inline constexpr size_t kSignatureSize = 64;

// A long-term Ed25519 key pair. The text form holds the secret key: it is stored,
// never sent.
struct Identity {
  Bytes publicKey;  // 32 bytes
  Bytes secretKey;  // 64 bytes: the seed followed by the public key
  uint64_t counter = 0;

  // A new key pair with counter 0.
  [[nodiscard]] static Identity generate();
  // "SDID1:" + base64(secretKey) + ":" + counter. Parts after the third are ignored;
  // empty for a missing part, a wrong prefix or a key that is not 64 bytes.
  [[nodiscard]] static std::optional<Identity> parse(std::string_view text);
  [[nodiscard]] std::string toText() const;
  // True when the public key is the one the secret key's seed derives; parse does not
  // check this, so a damaged text can pass it.
  [[nodiscard]] bool keysMatch() const;
};

// The 28-character text that names a client by its identity public key.
[[nodiscard]] std::string identityFingerprint(std::span<const uint8_t> publicKey);

// Empty unless the secret key is 64 bytes.
[[nodiscard]] std::optional<Bytes> signDetached(std::span<const uint8_t> message,
                                                std::span<const uint8_t> secretKey);
// False for a signature that is not 64 bytes or a public key that is not 32 bytes.
[[nodiscard]] bool verifyDetached(std::span<const uint8_t> message,
                                  std::span<const uint8_t> signature,
                                  std::span<const uint8_t> publicKey);

}  // namespace sondaline
