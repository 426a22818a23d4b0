#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"

namespace sondaline {

// BLAKE2b-256 of `data` followed by `nonce` as 8 big-endian bytes.
[[nodiscard]] Bytes proofOfWorkHash(std::span<const uint8_t> data, uint64_t nonce);

// Zero bits before the first set bit; 8 per byte for an all-zero string, 0 when empty.
[[nodiscard]] int leadingZeroBits(std::span<const uint8_t> bytes);

// True when requiredBits <= 0, or the hash of (data, nonce) starts with at least that
// many zero bits.
[[nodiscard]] bool proofOfWorkOk(std::span<const uint8_t> data, uint64_t nonce,
                                 int64_t requiredBits);

}  // namespace sondaline
