/*
 * Checks a proof of work. It hashes the data followed by a nonce with libsodium's generic hash,
 * then counts the digest's leading zero bits against the required number.
 */
#include "crypto/proof_of_work.h"

#include <sodium.h>

#include <array>
#include <bit>

namespace sondaline {

namespace {

constexpr size_t kHashSize = 32;

}  // namespace

Bytes proofOfWorkHash(std::span<const uint8_t> data, uint64_t nonce) {
  std::array<uint8_t, 8> nonceBytes{};
  putBigEndian(nonceBytes.data(), nonce, nonceBytes.size());
  crypto_generichash_state state;
  // A null key of length 0 selects unkeyed hashing with a 32-byte digest.
  crypto_generichash_init(&state, nullptr, 0, kHashSize);
  crypto_generichash_update(&state, data.data(), data.size());
  crypto_generichash_update(&state, nonceBytes.data(), nonceBytes.size());
  Bytes digest(kHashSize);
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

int leadingZeroBits(std::span<const uint8_t> bytes) {
  int count = 0;
  for (const uint8_t b : bytes) {
    // The first nonzero byte ends the count: bytes 00 00 1F give 16 + countl_zero(0x1F) = 16 + 3 =
    // 19.
    if (b != 0) return count + std::countl_zero(b);
    count += 8;
  }
  return count;
}

bool proofOfWorkOk(std::span<const uint8_t> data, uint64_t nonce, int64_t requiredBits) {
  // A requirement of zero or less skips hashing entirely.
  if (requiredBits <= 0) return true;
  return leadingZeroBits(proofOfWorkHash(data, nonce)) >= requiredBits;
}

}  // namespace sondaline
