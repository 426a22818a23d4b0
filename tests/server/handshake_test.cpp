/*
 * Tests the server's datagram handshake through ServerHarness. A Hello gets a signed challenge
 * with a cookie and a proof-of-work difficulty, and an Auth that answers it is admitted as a
 * client and sent connected. Anything else is either rejected with a code and text or dropped
 * without a reply. The Handshake fixture reads a peer's last handshake reply as a rejection,
 * counts clients while checking that the client list and endpoint map agree, and searches for work
 * nonces with an exact number of leading zero bits. Cases cover versions, junk, work, signatures,
 * the cookie's address binding, key rotation, bans, capacity and packets from an endpoint that is
 * already connected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "crypto/proof_of_work.h"
#include "crypto/random.h"
#include "tests/server/server_harness.h"

namespace sondaline {
namespace {

using test::ServerHarness;
using test::TestPeer;

class Handshake : public ::testing::Test {
 protected:
  // The last handshake reply the peer got, read as a reject.
  std::optional<HandshakeRejection> rejectionFor(TestPeer& peer) {
    // Pumps first so any reply still in flight reaches the inbox. Only the newest reply is parsed,
    // and a peer that got none yields nullopt.
    harness.pump();
    if (peer.handshakeInbox.empty()) return std::nullopt;
    return parseReject(peer.handshakeInbox.back());
  }

  size_t clientCount() {
    const auto lock = harness.server->lockForTest();
    // Every client must have exactly one endpoint entry; unequal sizes would mean a client only
    // partly added or removed.
    EXPECT_EQ(harness.server->clients().size(), harness.server->clients().endpoints().size());
    return harness.server->clients().size();
  }

  // A work nonce whose proof-of-work hash has exactly `bits` leading zero bits.
  static uint64_t nonceWithExactly(const Bytes& cookie, int bits) {
    // Tries nonces from 0 upward with no cap and returns the first whose hash has exactly that
    // count, neither more nor fewer.
    for (uint64_t nonce = 0;; ++nonce) {
      if (leadingZeroBits(proofOfWorkHash(cookie, nonce)) == bits) return nonce;
    }
  }

  ServerHarness harness;
};

TEST_F(Handshake, HelloWithAnotherVersionIsRejectedNamingVersionTwo) {
  // Versions on both sides of 2, and 0, are all refused with code 2. Each peer uses its own port,
  // so they are distinct endpoints.
  for (const uint32_t version : {0u, 1u, 3u}) {
    TestPeer& peer = harness.addPeer(2, static_cast<uint16_t>(4000 + version));
    harness.deliver(peer.endpoint, sealHandshakePayload(buildHelloPayload(version, Bytes(16, 1))));
    const std::optional<HandshakeRejection> rejection = rejectionFor(peer);
    ASSERT_TRUE(rejection.has_value()) << "version " << version;
    EXPECT_EQ(rejection->code, 2u);
    EXPECT_EQ(rejection->text, "this server speaks protocol version 2");
  }
  // Refused Hellos leave no client behind.
  EXPECT_EQ(clientCount(), 0u);
}

TEST_F(Handshake, ChallengeIsSignedByTheServerIdentityAndEchoesTheNonce) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const Bytes nonce = randomBytes(16);
  harness.deliver(peer.endpoint, sealHandshakePayload(buildHelloPayload(2, nonce)));

  // deliver alone produces the challenge: exactly one datagram is queued before any pump,
  // addressed back to the sender.
  ASSERT_EQ(harness.network.queued.size(), 1u);
  const Bytes& datagram = harness.network.queued[0].bytes;
  ASSERT_EQ(datagram.size(), 21u + 194u);
  EXPECT_EQ(Bytes(datagram.begin() + 16, datagram.begin() + 21), (Bytes{0, 0, 0, 0, 0x28}));
  EXPECT_EQ(harness.network.queued[0].to, peer.endpoint);

  const std::optional<Bytes> payload = openHandshakePacket(datagram);
  ASSERT_TRUE(payload.has_value());
  const std::optional<HandshakeChallenge> challenge = parseChallenge(*payload);
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->clientNonce, nonce);
  // The server asks for 12 bits of work. TwelveBitsOfWorkAreEnough and the eleven-bit junk case
  // pin both sides of that threshold.
  EXPECT_EQ(challenge->difficulty, 12);
  EXPECT_EQ(challenge->serverIdentity, harness.server->identity().publicKey);
  // The challenge's signature is checked against the identity it carries, which the line above
  // matched to the server's own key.
  EXPECT_TRUE(challengeSignatureValid(*challenge));
  // A Hello leaves nothing behind.
  EXPECT_EQ(clientCount(), 0u);
}

TEST_F(Handshake, VerifiedAuthAdmitsTheClientAndSendsConnected) {
  TestPeer& first = harness.addPeer(2, 5000);
  // connect returns 0 when the client was not admitted, otherwise the assigned clid.
  const uint16_t clid = harness.connect(first);
  ASSERT_NE(clid, 0);

  // connected holds a single group of exactly three fields, in order. With no settings stored, the
  // server name defaults to Sondaline Server and needs_password is 0.
  const Command connected = first.named("connected").at(0);
  ASSERT_EQ(connected.groups().size(), 1u);
  const Command::Group& fields = connected.groups()[0];
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], (Command::Pair{"clid", std::to_string(clid)}));
  EXPECT_EQ(fields[1], (Command::Pair{"server", "Sondaline Server"}));
  EXPECT_EQ(fields[2], (Command::Pair{"needs_password", "0"}));
  {
    const auto lock = harness.server->lockForTest();
    const Client* client = harness.server->clients().findClient(clid);
    ASSERT_NE(client, nullptr);
    // The uid is the fingerprint of the identity key that signed the Auth. The client is not
    // joined until it signs in.
    EXPECT_EQ(client->uid, identityFingerprint(first.identity.publicKey));
    EXPECT_EQ(client->endpoint, first.endpoint);
    EXPECT_FALSE(client->joined);
    EXPECT_EQ(harness.server->clients().endpoints().at(first.endpoint), clid);
  }

  // The second connect sees the new name and needs_password 1 without any restart, so these
  // settings are read at handshake time.
  EXPECT_TRUE(harness.store.setSetting("name", "Attic"));
  EXPECT_TRUE(harness.store.setSetting("password", "$argon2id$stand-in-hash"));
  TestPeer& second = harness.addPeer(3, 5000);
  const uint16_t secondClid = harness.connect(second);
  ASSERT_NE(secondClid, 0);
  EXPECT_NE(secondClid, clid);
  EXPECT_EQ(second.named("connected").at(0).getString("server"), "Attic");
  EXPECT_EQ(second.named("connected").at(0).getString("needs_password"), "1");
  EXPECT_EQ(clientCount(), 2u);
}

// Each malformed or unverifiable datagram must produce neither a reply nor a client. Afterwards
// the genuine Auth built at the start must still be accepted.
TEST_F(Handshake, JunkGetsNoReplyAndCreatesNoState) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const std::optional<HandshakeChallenge> challenge = harness.hello(peer);
  ASSERT_TRUE(challenge.has_value());
  const Bytes goodAuth = harness.auth(peer, *challenge);
  // value_or keeps the case list buildable if opening fails; the short auth case cuts this payload
  // to its first 208 bytes.
  const Bytes goodAuthPayload = openHandshakePacket(goodAuth).value_or(Bytes(209, 0));

  const auto packet = [](const Bytes& payload) { return sealHandshakePayload(payload); };
  const auto withByte = [](Bytes bytes, size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
  };
  const auto authPayload = [&](const HandshakeChallenge& c, uint64_t work) {
    return buildAuthPayload(c, work, peer.keyExchange, peer.identity);
  };
  HandshakeChallenge forged = *challenge;
  // The cookie has one bit flipped, but real work is solved for the forged cookie, so only the
  // cookie check can fail.
  forged.cookie[0] ^= 1;
  // A Hello sealed with random session keys rather than as a plain handshake packet.
  SessionKeys someKeys{randomBytes(32), randomBytes(32)};
  Bytes encryptedHello;
  ASSERT_TRUE(sealPacket(PacketType::Handshake, 0, 0, 0, 0, kClientDirection, &someKeys,
                         buildHelloPayload(2, Bytes(16, 1)), encryptedHello));
  KeyExchangePair lowOrder = peer.keyExchange;
  lowOrder.publicKey.assign(32, 0);
  // Work and signature are valid for the real challenge, so this Auth differs from a good one only
  // in its key exchange key.
  const Bytes badKeyAuth = buildAuthPayload(*challenge, solveProofOfWork(challenge->cookie, 12),
                                            lowOrder, peer.identity);

  struct Case {
    std::string what;
    Bytes datagram;
    // Source host byte; 2 is the peer that asked for the challenge.
    int fromHost = 2;
  };
  // The last case replays the genuine Auth from host 9. The cookie was issued to host 2, so this
  // Auth must be dropped too.
  const std::vector<Case> cases = {
      {"random bytes", randomBytes(300)},
      {"20 bytes", Bytes(20, 8)},
      {"bad check value", withByte(goodAuth, 3, goodAuth[3] ^ 0x40)},
      {"encrypted handshake", encryptedHello},
      {"short hello",
       packet(Bytes{0, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      {"empty payload", packet(Bytes{})},
      {"kind 1", packet(withByte(Bytes(300, 0), 0, 1))},
      {"kind 3", packet(withByte(Bytes(300, 0), 0, 3))},
      {"kind 4", packet(withByte(Bytes(300, 0), 0, 4))},
      {"short auth", packet(Bytes(goodAuthPayload.begin(), goodAuthPayload.begin() + 208))},
      {"forged cookie", packet(authPayload(forged, solveProofOfWork(forged.cookie, 12)))},
      {"eleven bits of work",
       packet(authPayload(*challenge, nonceWithExactly(challenge->cookie, 11)))},
      {"unusable key exchange key", packet(badKeyAuth)},
      {"valid auth from another address", goodAuth, 9},
  };
  for (const Case& junk : cases) {
    // A refilled per-address bucket, so each case reaches the handshake checks.
    harness.clock += 1000;
    // Every case comes from port 5000 of its host, the same port the peer uses.
    harness.deliver(test::loopback(junk.fromHost, 5000), junk.datagram);
    // Junk gets silence: not even a rejection may be queued.
    EXPECT_EQ(harness.pendingFromServer(), 0u) << junk.what;
    EXPECT_EQ(clientCount(), 0u) << junk.what;
  }
  // The same challenge still works: nothing was used up.
  harness.clock += 1000;
  harness.deliver(peer.endpoint, goodAuth);
  EXPECT_EQ(clientCount(), 1u);
}

TEST_F(Handshake, TwelveBitsOfWorkAreEnough) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const std::optional<HandshakeChallenge> challenge = harness.hello(peer);
  ASSERT_TRUE(challenge.has_value());
  // A nonce with exactly 12 leading zero bits, the amount the challenge asked for, is admitted.
  harness.deliver(peer.endpoint,
                  harness.auth(peer, *challenge, nonceWithExactly(challenge->cookie, 12)));
  EXPECT_EQ(clientCount(), 1u);
}

// Unlike junk, a well-formed Auth whose signature fails gets an explicit rejection, code 1.
TEST_F(Handshake, BadClientSignatureIsRejectedWithCodeOne) {
  TestPeer& peer = harness.addPeer(2, 5000);
  const std::optional<HandshakeChallenge> challenge = harness.hello(peer);
  ASSERT_TRUE(challenge.has_value());
  Bytes payload = *openHandshakePacket(harness.auth(peer, *challenge));
  payload[150] ^= 1;  // inside the signature
  harness.deliver(peer.endpoint, sealHandshakePayload(payload));
  const std::optional<HandshakeRejection> rejection = rejectionFor(peer);
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(rejection->code, 1u);
  EXPECT_EQ(rejection->text, "identity signature is invalid");
  EXPECT_EQ(clientCount(), 0u);
}

// The Hello comes from port 5000 and the Auth from port 6000 on the same host. The client is
// created at the answering endpoint, so the cookie covers only the address.
TEST_F(Handshake, CookieBindsTheAddressNotThePort) {
  TestPeer& asker = harness.addPeer(2, 5000);
  TestPeer& answerer = harness.addPeer(2, 6000);
  const std::optional<HandshakeChallenge> challenge = harness.hello(asker);
  ASSERT_TRUE(challenge.has_value());
  harness.deliver(answerer.endpoint, harness.auth(answerer, *challenge));
  const auto lock = harness.server->lockForTest();
  ASSERT_EQ(harness.server->clients().endpoints().size(), 1u);
  EXPECT_TRUE(harness.server->clients().endpoints().contains(answerer.endpoint));
}

// A challenge issued one rotation ago still completes. One issued two rotations ago is dropped
// without a reply and gets no endpoint.
TEST_F(Handshake, ChallengeOutlivesOneKeyRotationButNotTwo) {
  TestPeer& early = harness.addPeer(2, 5000);
  TestPeer& late = harness.addPeer(3, 5000);
  const std::optional<HandshakeChallenge> earlyChallenge = harness.hello(early);
  ASSERT_TRUE(earlyChallenge.has_value());

  harness.advance(kKeyRotationMs);
  const std::optional<HandshakeChallenge> lateChallenge = harness.hello(late);
  ASSERT_TRUE(lateChallenge.has_value());
  // The late Hello carries a different server key, which shows a rotation happened before it.
  EXPECT_NE(lateChallenge->serverKeyExchange, earlyChallenge->serverKeyExchange);
  harness.deliver(early.endpoint, harness.auth(early, *earlyChallenge));
  EXPECT_EQ(clientCount(), 1u);

  harness.advance(kKeyRotationMs);
  harness.advance(kKeyRotationMs);
  harness.deliver(late.endpoint, harness.auth(late, *lateChallenge));
  EXPECT_EQ(harness.pendingFromServer(), 0u);
  const auto lock = harness.server->lockForTest();
  EXPECT_FALSE(harness.server->clients().endpoints().contains(late.endpoint));
}

// A ban matches either the identity fingerprint or the address text. An until of 0 is permanent,
// and an until in the past lets the client in.
TEST_F(Handshake, BanInForceRefusesWithItsReason) {
  struct Case {
    std::string what;
    bool byUid;
    std::string reason;
    int64_t until;                        // relative to now; 0 = permanent
    std::optional<std::string> expected;  // rejection text, or admitted
  };
  const std::vector<Case> cases = {
      {"uid with reason", true, "spamming", 0, "spamming"},
      {"uid without reason", true, "", 0, "you are banned from this server"},
      {"address", false, "from here", 3600, "from here"},
      {"ended", true, "old", -1, std::nullopt},
  };
  int host = 2;
  for (const Case& c : cases) {
    TestPeer& peer = harness.addPeer(host++, 5000);
    BanRecord ban;
    if (c.byUid) {
      ban.uid = identityFingerprint(peer.identity.publicKey);
    } else {
      ban.ip = peer.endpoint.addressText();
    }
    ban.reason = c.reason;
    // until is an absolute wall-clock time, so relative offsets are added to the harness wall
    // clock. The ended case lands one second in the past.
    ban.until = c.until == 0 ? 0 : harness.wallClock + c.until;
    ASSERT_NE(harness.store.addBan(ban), 0);

    const uint16_t clid = harness.connect(peer);
    if (c.expected) {
      EXPECT_EQ(clid, 0) << c.what;
      const std::optional<HandshakeRejection> rejection = rejectionFor(peer);
      ASSERT_TRUE(rejection.has_value()) << c.what;
      // Every ban refusal uses code 5. The text is the stored reason, or a default text when the
      // reason is empty.
      EXPECT_EQ(rejection->code, 5u) << c.what;
      EXPECT_EQ(rejection->text, *c.expected) << c.what;
    } else {
      EXPECT_NE(clid, 0) << c.what;
    }
  }
}

// Ban ends are compared with the wall clock, not the monotonic clock, so 120 s of monotonic time
// leave a 60 s ban in force.
TEST_F(Handshake, TimedBanLapsesWhenTheWallClockPassesItsEnd) {
  TestPeer& peer = harness.addPeer(2, 5000);
  BanRecord ban;
  ban.uid = identityFingerprint(peer.identity.publicKey);
  ban.reason = "cool off";
  ban.until = harness.wallClock + 60;
  ASSERT_NE(harness.store.addBan(ban), 0);

  // The monotonic clock alone does not end it.
  harness.advance(120'000);
  EXPECT_EQ(harness.connect(peer), 0);
  const std::optional<HandshakeRejection> rejection = rejectionFor(peer);
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(rejection->text, "cool off");

  // At 59 s, one short of the end, the client is still refused; at 61 s it is past the end and
  // admitted.
  harness.wallClock += 59;
  EXPECT_EQ(harness.connect(peer), 0);
  harness.wallClock += 2;
  EXPECT_NE(harness.connect(peer), 0);
}

// With max_users at 2, a third connection is refused with code 3. Setting it to 0 afterwards still
// refuses the fourth, and the count stays at 2.
TEST_F(Handshake, FullServerRefusesWithCodeThree) {
  EXPECT_TRUE(harness.store.setInt("max_users", 2));
  TestPeer& first = harness.addPeer(2, 5000);
  TestPeer& second = harness.addPeer(3, 5000);
  TestPeer& third = harness.addPeer(4, 5000);
  ASSERT_NE(harness.connectSignedIn(first, "First"), nullptr);
  ASSERT_NE(harness.connectSignedIn(second, "Second"), nullptr);  // signed in: both count
  EXPECT_EQ(harness.connect(third), 0);
  const std::optional<HandshakeRejection> rejection = rejectionFor(third);
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(rejection->code, 3u);
  EXPECT_EQ(rejection->text, "the server is full");

  EXPECT_TRUE(harness.store.setInt("max_users", 0));
  TestPeer& fourth = harness.addPeer(5, 5000);
  EXPECT_EQ(harness.connect(fourth), 0);
  EXPECT_EQ(clientCount(), 2u);
}

// A handshake-type datagram from an endpoint that already has a connection goes to that
// connection. It gets no handshake reply and creates no second client.
TEST_F(Handshake, HandshakePacketsFromAConnectedEndpointGoToItsConnection) {
  TestPeer& peer = harness.addPeer(2, 5000);
  ASSERT_NE(harness.connect(peer), 0);
  harness.deliver(peer.endpoint, sealHandshakePayload(buildHelloPayload(2, Bytes(16, 3))));
  harness.pump();
  EXPECT_TRUE(peer.handshakeInbox.empty());
  EXPECT_EQ(clientCount(), 1u);
}

}  // namespace
}  // namespace sondaline
