/*
 * Tests Identity, a signing key pair with a counter, and the helpers around it: the text form
 * written by toText and read by parse, keysMatch, identityFingerprint, and detached signing and
 * verifying. The text carries only the 64-byte secret key and the counter. parse takes the public
 * key from the secret key's last 32 bytes, so keysMatch is the only check that both halves belong
 * together.
 */
#include "crypto/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace sondaline {
namespace {

TEST(Identity, TextRoundTripKeepsKeysAndCounter) {
  Identity identity = Identity::generate();
  ASSERT_EQ(identity.publicKey.size(), 32u);
  ASSERT_EQ(identity.secretKey.size(), 64u);
  EXPECT_EQ(identity.counter, 0u);
  identity.counter = 12345678901234ULL;

  const std::string text = identity.toText();
  EXPECT_EQ(text.rfind("SDID1:", 0), 0u);
  // 6 bytes of "SDID1:", 88 base64 characters for 64 bytes (22 groups of 4), one ':' and the 14
  // digits of 12345678901234.
  EXPECT_EQ(text.size(), 6 + 88 + 1 + 14);

  const std::optional<Identity> parsed = Identity::parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->publicKey, identity.publicKey);
  EXPECT_EQ(parsed->secretKey, identity.secretKey);
  EXPECT_EQ(parsed->counter, identity.counter);

  // The parsed keys still sign and verify as a pair.
  const std::optional<Bytes> signature = signDetached(asBytes("challenge"), parsed->secretKey);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verifyDetached(asBytes("challenge"), *signature, identity.publicKey));
}

TEST(Identity, ParseRejectsMalformedTexts) {
  const std::string key64 = base64Encode(Bytes(64, 7));
  const std::string key63 = base64Encode(Bytes(63, 7));
  // Every one of these, the empty string included, must give no identity.
  for (const std::string& text : {
           "sdid1:" + key64 + ":0",                       // prefix is case-sensitive
           "SDID1:" + key64,                              // only two parts
           "SDID1:" + key63 + ":0",                       // 63-byte key
           "SDID1:" + key64 + key64.substr(0, 4) + ":0",  // 67-byte key
           "SDID2:" + key64 + ":0",
           std::string(),
       }) {
    EXPECT_FALSE(Identity::parse(text).has_value()) << text;
  }
}

// parse takes the public key from the text; only keysMatch sees that it is not the
// one the seed makes, which no handshake could then prove.
TEST(Identity, KeysMatchOnlyWhenThePublicHalfComesFromTheSeed) {
  const Identity identity = Identity::generate();
  EXPECT_TRUE(identity.keysMatch());
  // A text round trip keeps the two halves matched.
  EXPECT_TRUE(Identity::parse(identity.toText())->keysMatch());

  Bytes damaged = identity.secretKey;
  // Byte 40 lies in bytes 32..63, which parse copies out as the public key, so the public key no
  // longer fits the first 32 bytes.
  damaged[40] ^= 0x01;  // inside the public half
  const std::optional<Identity> parsed = Identity::parse("SDID1:" + base64Encode(damaged) + ":0");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->keysMatch());

  Identity truncated = identity;
  // A public key one byte short fails instead of being compared as a prefix.
  truncated.publicKey.pop_back();
  EXPECT_FALSE(truncated.keysMatch());
}

TEST(Identity, ParseIgnoresExtraPartsAndReadsCounterLeniently) {
  // Bytes 0..63 make the public half recognisable as the values 32..63.
  const Bytes secret = [] {
    Bytes bytes(64);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
  }();
  const std::string key = base64Encode(secret);

  // Fields after the counter are dropped without error.
  const std::optional<Identity> extra = Identity::parse("SDID1:" + key + ":17:ignored:more");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->counter, 17u);
  EXPECT_EQ(extra->secretKey, secret);
  EXPECT_EQ(extra->publicKey, Bytes(secret.begin() + 32, secret.end()));

  // A counter with no digits, or an empty one, reads as 0 instead of refusing the text.
  const std::optional<Identity> noDigits = Identity::parse("SDID1:" + key + ":abc");
  ASSERT_TRUE(noDigits.has_value());
  EXPECT_EQ(noDigits->counter, 0u);

  const std::optional<Identity> emptyCounter = Identity::parse("SDID1:" + key + ":");
  ASSERT_TRUE(emptyCounter.has_value());
  EXPECT_EQ(emptyCounter->counter, 0u);
}

TEST(IdentityFingerprint, IsStableAndHashesTheBase64Text) {
  const Bytes key(32, 0x42);
  const std::string fingerprint = identityFingerprint(key);
  // 28 characters is the base64 of 20 bytes: 7 groups of 4, with one '=' of padding.
  EXPECT_EQ(fingerprint.size(), 28u);
  EXPECT_EQ(fingerprint.back(), '=');
  EXPECT_EQ(identityFingerprint(key), fingerprint);
  // BLAKE2b-160 of the key's base64 text, worked out independently. A change here
  // would give every known client a new uid.
  EXPECT_EQ(fingerprint, "qbVaZPf1hcyOezPanx2kVDJxA+o=");

  Bytes other = key;
  other[31] ^= 1;
  // Flipping the lowest bit of the last key byte must change the fingerprint.
  EXPECT_NE(identityFingerprint(other), fingerprint);
  EXPECT_EQ(identityFingerprint(Identity::generate().publicKey).size(), 28u);
}

TEST(Signature, VerifiesOnlyTheSignedMessageUnderTheRightKey) {
  const Identity signer = Identity::generate();
  const Identity stranger = Identity::generate();
  const Bytes message = {1, 2, 3, 4};
  const std::optional<Bytes> signature = signDetached(message, signer.secretKey);
  ASSERT_TRUE(signature.has_value());
  // Detached signatures are 64 bytes.
  ASSERT_EQ(signature->size(), 64u);

  EXPECT_TRUE(verifyDetached(message, *signature, signer.publicKey));
  EXPECT_FALSE(verifyDetached(message, *signature, stranger.publicKey));
  EXPECT_FALSE(verifyDetached(Bytes{1, 2, 3, 5}, *signature, signer.publicKey));
  Bytes flipped = *signature;
  // Flipping the top bit of byte 10 must break the signature.
  flipped[10] ^= 0x80;
  EXPECT_FALSE(verifyDetached(message, flipped, signer.publicKey));

  // Wrong sizes are refused before any key material is read.
  EXPECT_FALSE(
      verifyDetached(message, Bytes(signature->begin(), signature->end() - 1), signer.publicKey));
  EXPECT_FALSE(verifyDetached(message, *signature,
                              Bytes(signer.publicKey.begin(), signer.publicKey.end() - 1)));
  // A secret key of 63 bytes, or an empty one, yields no signature at all.
  EXPECT_FALSE(signDetached(message, Bytes(63, 1)).has_value());
  EXPECT_FALSE(signDetached(message, Bytes()).has_value());
}

}  // namespace
}  // namespace sondaline
