/*
 * Tests the small crypto helpers built on libsodium: readiness, argon2id password hashing, random
 * bytes, the MAC and its key normalising, constant-time comparison, leading-zero-bit counting, and
 * the proof-of-work hash and check. The fixed expected values pin the exact byte layout, so
 * changing an algorithm or the order of hashed inputs fails these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/mac.h"
#include "crypto/password.h"
#include "crypto/proof_of_work.h"
#include "crypto/random.h"
#include "crypto/sodium_init.h"

namespace sondaline {
namespace {

TEST(Sodium, IsReadyAndStaysReady) {
  EXPECT_TRUE(sodiumReady());
  // A second call after setup must still report ready.
  EXPECT_TRUE(sodiumReady());
}

// Each hash takes tens of milliseconds and 64 MiB, so one test covers the paths.
TEST(Password, HashesVerifyOnlyTheirPasswordWithFreshSalt) {
  const std::string first = hashPassword("correct horse");
  const std::string second = hashPassword("correct horse");
  ASSERT_FALSE(first.empty());
  // The stored text begins with the argon2id tag and version 19, then carries its cost settings:
  // m=65536 KiB (the 64 MiB) and t=2.
  EXPECT_EQ(first.rfind("$argon2id$v=19$", 0), 0u) << first;
  EXPECT_NE(first.find("m=65536,t=2"), std::string::npos) << first;
  EXPECT_LT(first.size(), 128u);
  // Each hash draws its own salt, so the same password gives two different texts that both verify.
  EXPECT_NE(first, second);

  EXPECT_TRUE(verifyPassword(first, "correct horse"));
  EXPECT_TRUE(verifyPassword(second, "correct horse"));
  EXPECT_FALSE(verifyPassword(first, "correct horsE"));
  EXPECT_FALSE(verifyPassword(first, ""));

  std::string corrupted = first;
  // Swapping between 'A' and 'B' is sure to change the character near the end of the hash.
  corrupted[corrupted.size() - 3] = corrupted[corrupted.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifyPassword(corrupted, "correct horse"));
  // A truncated text, one with 200 extra bytes, and one with an embedded NUL in front are all
  // refused.
  EXPECT_FALSE(verifyPassword(first.substr(0, first.size() - 10), "correct horse"));
  EXPECT_FALSE(verifyPassword(first + std::string(200, 'x'), "correct horse"));
  EXPECT_FALSE(verifyPassword(std::string("$argon2id\0", 10) + first, "correct horse"));
}

TEST(Password, EmptyStoredHashAcceptsOnlyTheEmptyPassword) {
  EXPECT_TRUE(verifyPassword("", ""));
  EXPECT_FALSE(verifyPassword("", "anything"));
  // A text that is not a hash never verifies, even against itself, so stored text is not compared
  // as a plain password.
  EXPECT_FALSE(verifyPassword("not a hash", ""));
  EXPECT_FALSE(verifyPassword("not a hash", "not a hash"));
}

TEST(RandomBytes, GivesTheCountAskedForAndDiffers) {
  // A count of zero gives an empty result.
  EXPECT_TRUE(randomBytes(0).empty());
  const Bytes a = randomBytes(32);
  const Bytes b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
}

// A key shorter than 32 bytes is zero-padded, and a longer one is cut to its first 32. For
// example, the 10-byte key 1..10 gives the same MAC as 1..10 followed by 22 zeros.
TEST(ComputeMac, NormalisesTheKeyToThirtyTwoBytes) {
  const std::string_view message = "cookie body";
  Bytes shortKey(10);
  for (size_t i = 0; i < shortKey.size(); ++i) shortKey[i] = static_cast<uint8_t>(i + 1);
  Bytes paddedKey = shortKey;
  paddedKey.resize(32, 0);
  Bytes longKey(40);
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(200 - i);
  const Bytes cutKey(longKey.begin(), longKey.begin() + 32);

  const Bytes mac = computeMac(shortKey, asBytes(message));
  EXPECT_EQ(mac.size(), 32u);
  EXPECT_EQ(mac, computeMac(paddedKey, asBytes(message)));
  EXPECT_EQ(computeMac(longKey, asBytes(message)), computeMac(cutKey, asBytes(message)));
  // A different key must change the MAC.
  EXPECT_NE(computeMac(cutKey, asBytes(message)), mac);
  EXPECT_NE(computeMac(shortKey, asBytes("cookie bodY")), mac);
}

TEST(ComputeMac, MatchesTheKnownHmacSha512_256Value) {
  // HMAC-SHA-512 of "Hi There" under twenty 0x0b bytes (RFC 4231 case 1), first 32 bytes.
  const Bytes key(20, 0x0b);
  EXPECT_EQ(hexEncode(computeMac(key, asBytes("Hi There"))),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde");
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  const Bytes a = {1, 2, 3};
  // Length counts too: a shorter or longer array is unequal even when the shared bytes match, and
  // two empty arrays are equal.
  EXPECT_TRUE(constantTimeEqual(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constantTimeEqual(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(constantTimeEqual(a, Bytes{0, 2, 3}));
  EXPECT_FALSE(constantTimeEqual(a, Bytes{1, 2}));
  EXPECT_FALSE(constantTimeEqual(a, Bytes{1, 2, 3, 0}));
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
}

TEST(LeadingZeroBits, CountsUpToTheFirstSetBit) {
  struct Case {
    Bytes bytes;
    int bits;
  };
  // For example, {0x00, 0x0F} gives 8 zero bits from the first byte plus 4 from 00001111, so 12.
  // An empty array gives 0, and 32 zero bytes give 256.
  const Case cases[] = {
      {{0x00, 0x0F}, 12}, {{}, 0},
      {{0x80}, 0},        {{0x01}, 7},
      {{0x00, 0x00}, 16}, {{0x00, 0x01, 0x00}, 15},
      {{0x40, 0x00}, 1},  {Bytes(32, 0), 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leadingZeroBits(c.bytes), c.bits) << hexEncode(c.bytes);
  }
}

TEST(ProofOfWork, HashesDataThenBigEndianNonce) {
  // BLAKE2b-256 of the bytes 09 08 07 01 02 03 04 05 06 07 08, worked out independently.
  const Bytes data = {9, 8, 7};
  // The nonce goes in as 8 big-endian bytes after the data, so its byte-reversed value must hash
  // differently.
  EXPECT_EQ(hexEncode(proofOfWorkHash(data, 0x0102030405060708ULL)),
            "02e9ae2ada9c24937af65a0b4db9c8a5ad28f56610643a117ccdf9a6e7d03d39");
  EXPECT_NE(proofOfWorkHash(data, 0x0102030405060708ULL),
            proofOfWorkHash(data, 0x0807060504030201ULL));
}

TEST(ProofOfWork, AcceptsOnlyNoncesWithEnoughZeroBits) {
  const Bytes cookie = {0xC0, 0x0C, 0x1E};
  // A requirement of zero or a negative one accepts any nonce.
  EXPECT_TRUE(proofOfWorkOk(cookie, 0, 0));
  EXPECT_TRUE(proofOfWorkOk(cookie, 12345, -3));

  // Search the way a client would; 12 bits needs about 4,096 tries.
  uint64_t nonce = 0;
  while (leadingZeroBits(proofOfWorkHash(cookie, nonce)) < 12) ++nonce;
  // The exact count for the found nonce is at least 12.
  const int bits = leadingZeroBits(proofOfWorkHash(cookie, nonce));
  EXPECT_TRUE(proofOfWorkOk(cookie, nonce, 12));
  EXPECT_TRUE(proofOfWorkOk(cookie, nonce, bits));
  // One bit more than the hash has fails. 257 can never be met by a 32-byte hash, which has at
  // most 256 zero bits.
  EXPECT_FALSE(proofOfWorkOk(cookie, nonce, bits + 1));
  EXPECT_FALSE(proofOfWorkOk(cookie, nonce, 257));
}

}  // namespace
}  // namespace sondaline
