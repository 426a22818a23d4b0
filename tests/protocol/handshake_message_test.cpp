/*
 * Checks the handshake message codecs. Each build function lays its fields out at fixed byte
 * offsets, and each parse function reads them back. Hello and auth accept trailing bytes, while a
 * challenge must have its exact length. A reject carries a code and a length-prefixed text that
 * the builder cuts to fit one packet. The signed-part helpers are compared byte for byte with a
 * label followed by nonces and keys. The last test sends a hello through the plaintext handshake
 * packet form and back. Every field is filled from its own counting run, so a swapped or shifted
 * field changes the compared bytes.
 */
#include "protocol/handshake_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/packet.h"

namespace sondaline {
namespace {

// `count` bytes counting up from `first`, so a field read from the wrong offset shows.
Bytes run(size_t count, uint8_t first) {
  // The cast wraps modulo 256, so run(64, 0xc1) ends with 0x00, where first + 63 reaches 256.
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The caller keeps offset + count inside payload; each test asserts the payload size before
// slicing.
Bytes at(const Bytes& payload, size_t offset, size_t count) {
  return Bytes(payload.begin() + offset, payload.begin() + offset + count);
}

// Difficulty is a single byte in the payload. Each other field starts its run at a different
// value, so a field written into a neighbour's place shows up in the offset checks.
HandshakeChallenge sampleChallenge() {
  HandshakeChallenge challenge;
  challenge.clientNonce = run(16, 0x10);
  challenge.serverNonce = run(16, 0x30);
  challenge.cookie = run(32, 0x50);
  challenge.difficulty = 23;
  challenge.serverKeyExchange = run(32, 0x80);
  challenge.serverIdentity = run(32, 0xa0);
  challenge.signature = run(64, 0xc0);
  return challenge;
}

// workNonce has eight distinct bytes, so the check at offset 65 also proves the byte order.
HandshakeAuth sampleAuth() {
  HandshakeAuth auth;
  auth.clientNonce = run(16, 0x11);
  auth.serverNonce = run(16, 0x31);
  auth.cookie = run(32, 0x51);
  auth.workNonce = 0x0102030405060708;
  auth.clientKeyExchange = run(32, 0x81);
  auth.clientIdentity = run(32, 0xa1);
  auth.signature = run(64, 0xc1);
  return auth;
}

TEST(HandshakeMessage, HelloRoundTripsAndNeedsItsFullLength) {
  const Bytes nonce = run(16, 0x40);
  const Bytes hello = buildHelloPayload(0x01020304, nonce);
  ASSERT_EQ(hello.size(), kHandshakeHelloSize);
  EXPECT_EQ(hello[0], kHandshakeHello);
  // Version 0x01020304 reads back as {1, 2, 3, 4}, so it is written most significant byte first.
  EXPECT_EQ(at(hello, 1, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(at(hello, kHelloClientNonceAt, 16), nonce);

  const std::optional<HandshakeHello> parsed = parseHello(hello);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, 0x01020304u);
  EXPECT_EQ(parsed->clientNonce, nonce);

  // Bytes after the nonce are ignored: a newer client may send more.
  Bytes longer = hello;
  longer.push_back(0x99);
  const std::optional<HandshakeHello> extended = parseHello(longer);
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->clientNonce, nonce);

  const Bytes shorter(hello.begin(), hello.end() - 1);
  // One byte short of kHandshakeHelloSize is refused, and so is the empty payload. A full-length
  // payload whose first byte names another kind is refused too.
  EXPECT_FALSE(parseHello(shorter).has_value());
  EXPECT_FALSE(parseHello(Bytes{}).has_value());
  Bytes otherKind = hello;
  otherKind[0] = kHandshakeAuth;
  EXPECT_FALSE(parseHello(otherKind).has_value());
}

TEST(HandshakeMessage, ChallengeRoundTripsAndMustHaveItsExactLength) {
  const HandshakeChallenge challenge = sampleChallenge();
  const Bytes payload = buildChallengePayload(challenge);
  // The offsets below add up as 1 + 16 + 16 + 32 + 1 + 32 + 32 + 64 = 194 bytes, with the
  // difficulty in the single byte at offset 65.
  ASSERT_EQ(payload.size(), kHandshakeChallengeSize);
  EXPECT_EQ(payload[0], kHandshakeChallenge);
  EXPECT_EQ(at(payload, 1, 16), challenge.clientNonce);
  EXPECT_EQ(at(payload, 17, 16), challenge.serverNonce);
  EXPECT_EQ(at(payload, 33, 32), challenge.cookie);
  EXPECT_EQ(payload[65], 23);
  EXPECT_EQ(at(payload, 66, 32), challenge.serverKeyExchange);
  EXPECT_EQ(at(payload, 98, 32), challenge.serverIdentity);
  EXPECT_EQ(at(payload, 130, 64), challenge.signature);

  const std::optional<HandshakeChallenge> parsed = parseChallenge(payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->clientNonce, challenge.clientNonce);
  EXPECT_EQ(parsed->serverNonce, challenge.serverNonce);
  EXPECT_EQ(parsed->cookie, challenge.cookie);
  EXPECT_EQ(parsed->difficulty, challenge.difficulty);
  EXPECT_EQ(parsed->serverKeyExchange, challenge.serverKeyExchange);
  EXPECT_EQ(parsed->serverIdentity, challenge.serverIdentity);
  EXPECT_EQ(parsed->signature, challenge.signature);

  Bytes longer = payload;
  longer.push_back(0);
  // Unlike hello and auth, one trailing byte makes a challenge unparseable.
  EXPECT_FALSE(parseChallenge(longer).has_value());
  EXPECT_FALSE(parseChallenge(Bytes(payload.begin(), payload.end() - 1)).has_value());
  Bytes otherKind = payload;
  otherKind[0] = kHandshakeReject;
  EXPECT_FALSE(parseChallenge(otherKind).has_value());
}

TEST(HandshakeMessage, AuthRoundTripsWithItsReservedBytesZero) {
  const HandshakeAuth auth = sampleAuth();
  const Bytes payload = buildAuthPayload(auth);
  ASSERT_EQ(payload.size(), kHandshakeAuthSize);
  EXPECT_EQ(payload[0], kHandshakeAuth);
  EXPECT_EQ(at(payload, 1, 16), auth.clientNonce);
  EXPECT_EQ(at(payload, 17, 16), auth.serverNonce);
  EXPECT_EQ(at(payload, 33, 32), auth.cookie);
  // workNonce 0x0102030405060708 fills offsets 65 to 72 most significant byte first. The eight
  // reserved bytes at 137 are written as zero, and the signature at 145 brings the total to 209
  // bytes.
  EXPECT_EQ(at(payload, 65, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(at(payload, 73, 32), auth.clientKeyExchange);
  EXPECT_EQ(at(payload, 105, 32), auth.clientIdentity);
  EXPECT_EQ(at(payload, 137, 8), Bytes(8, 0));
  EXPECT_EQ(at(payload, 145, 64), auth.signature);

  const std::optional<HandshakeAuth> parsed = parseAuth(payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->clientNonce, auth.clientNonce);
  EXPECT_EQ(parsed->serverNonce, auth.serverNonce);
  EXPECT_EQ(parsed->cookie, auth.cookie);
  EXPECT_EQ(parsed->workNonce, auth.workNonce);
  EXPECT_EQ(parsed->clientKeyExchange, auth.clientKeyExchange);
  EXPECT_EQ(parsed->clientIdentity, auth.clientIdentity);
  EXPECT_EQ(parsed->signature, auth.signature);

  // The reserved bytes are not read, and neither is anything after the signature.
  Bytes varied = payload;
  // This byte lies inside the eight reserved bytes checked as zero above.
  varied[kAuthReservedAt] = 0x7f;
  varied.push_back(0x55);
  const std::optional<HandshakeAuth> reparsed = parseAuth(varied);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->signature, auth.signature);

  EXPECT_FALSE(parseAuth(Bytes(payload.begin(), payload.end() - 1)).has_value());
  Bytes otherKind = payload;
  otherKind[0] = kHandshakeHello;
  EXPECT_FALSE(parseAuth(otherKind).has_value());
}

TEST(HandshakeMessage, RejectRoundTripsAndRefusesATextLongerThanThePayload) {
  // The four-byte code 0x00000D0A is followed by the text length 6 as {0, 6}, then the
  // unterminated text, so seven bytes precede the text.
  const Bytes payload = buildRejectPayload(0x00000D0A, "banned");
  EXPECT_EQ(payload,
            (Bytes{kHandshakeReject, 0, 0, 0x0D, 0x0A, 0, 6, 'b', 'a', 'n', 'n', 'e', 'd'}));
  const std::optional<HandshakeRejection> parsed = parseReject(payload);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, 0x0D0Au);
  EXPECT_EQ(parsed->text, "banned");

  // An empty text round-trips: the length field is zero and no text bytes follow.
  const std::optional<HandshakeRejection> empty = parseReject(buildRejectPayload(7, ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->code, 7u);
  EXPECT_EQ(empty->text, "");

  // Dropping the last byte leaves a length of 6 over only 5 text bytes. The six-byte payload after
  // it stops before the second length byte.
  EXPECT_FALSE(parseReject(Bytes(payload.begin(), payload.end() - 1)).has_value());
  EXPECT_FALSE(parseReject(Bytes{kHandshakeReject, 0, 0, 0, 1, 0}).has_value());
  Bytes otherKind = payload;
  otherKind[0] = kHandshakeChallenge;
  EXPECT_FALSE(parseReject(otherKind).has_value());
}

TEST(HandshakeMessage, LongRejectTextIsCutOnACharacterBoundaryToFitOnePacket) {
  // Two-byte characters: an odd byte limit must not split one.
  std::string text;
  while (text.size() < 2 * kMaxPacketPayload) text += "\xc3\xa9";
  // The input holds twice the packet payload in two-byte sequences, so the builder must cut it.
  const Bytes payload = buildRejectPayload(1, text);
  EXPECT_LE(payload.size(), kMaxPacketPayload);
  const std::optional<HandshakeRejection> parsed = parseReject(payload);
  ASSERT_TRUE(parsed.has_value());
  const size_t limit = kMaxPacketPayload - kHandshakeRejectHeaderSize;
  // The limit rounds down to even; a limit of 1171 would keep 1170 bytes and end on a whole
  // character.
  EXPECT_EQ(parsed->text.size(), limit - limit % 2);
  // The kept text is a prefix of the input, so the cut only drops bytes from the end.
  EXPECT_EQ(parsed->text, text.substr(0, parsed->text.size()));
}

TEST(HandshakeMessage, SignedPartsAreTheLabelThenTheFieldsInOrder) {
  const Bytes clientNonce = run(16, 1);
  const Bytes serverNonce = run(16, 17);
  const Bytes clientKey = run(32, 33);
  const Bytes serverKey = run(32, 65);

  Bytes expectedServer(kServerSignLabel.begin(), kServerSignLabel.end());
  // The server's part covers both nonces and its own key-exchange value. The client's part adds
  // its key-exchange value ahead of the server's.
  for (const Bytes* part : {&clientNonce, &serverNonce, &serverKey}) {
    expectedServer.insert(expectedServer.end(), part->begin(), part->end());
  }
  EXPECT_EQ(serverSignedPart(clientNonce, serverNonce, serverKey), expectedServer);

  Bytes expectedClient(kClientSignLabel.begin(), kClientSignLabel.end());
  for (const Bytes* part : {&clientNonce, &serverNonce, &clientKey, &serverKey}) {
    expectedClient.insert(expectedClient.end(), part->begin(), part->end());
  }
  EXPECT_EQ(clientSignedPart(clientNonce, serverNonce, clientKey, serverKey), expectedClient);
  // The labels compare equal to these nine-character strings, so the signed bytes start with
  // exactly those characters.
  EXPECT_EQ(kServerSignLabel, "SONDAL-S2");
  EXPECT_EQ(kClientSignLabel, "SONDAL-C2");
}

TEST(HandshakeMessage, PacketsOpenOnlyAsPlaintextHandshakesFromTheOtherSide) {
  const Bytes hello = buildHelloPayload(2, run(16, 0));
  // sealHandshakePacket takes no keys, and opening with the same direction returns exactly the
  // hello payload.
  const Bytes fromClient = sealHandshakePacket(kClientDirection, hello);
  ASSERT_FALSE(fromClient.empty());
  const std::optional<Bytes> opened = openHandshakePacket(kClientDirection, fromClient);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, hello);

  // Another packet type in the plaintext form is not a handshake.
  Bytes ping;
  // The ping has the same payload, direction and plaintext flag, so only its type keeps it from
  // opening as a handshake.
  ASSERT_TRUE(sealPacket(PacketType::Ping, FLAG_PLAINTEXT, 0, 0, 0, kClientDirection, nullptr,
                         hello, ping));
  EXPECT_FALSE(openHandshakePacket(kClientDirection, ping).has_value());
  // A damaged packet does not open.
  Bytes damaged = fromClient;
  // Flipping a payload bit must break the plaintext check value.
  damaged.back() ^= 1;
  EXPECT_FALSE(openHandshakePacket(kClientDirection, damaged).has_value());
}

}  // namespace
}  // namespace sondaline
