/*
 * Checks the per-address limits through a ServerHarness with a controlled clock and a queue of
 * outgoing packets. Handshake Hellos are answered up to a burst and then at a refill rate per
 * address. IPv6 addresses are grouped by /64, and the address table stays within
 * kAddressTableCapacity. Server and channel password checks share a limit. hellos counts replies
 * by clearing harness.network.queued before and after delivering. later moves the clock forward
 * and runs one maintenance tick under the server's lock, which is how the tests let buckets refill
 * or age out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/handshake.h"
#include "crypto/password.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

// If resolution fails, the current test fails through EXPECT_TRUE naming the host, and a default
// Endpoint is returned so the caller can carry on.
Endpoint at(const std::string& host, uint16_t port) {
  const std::optional<Endpoint> endpoint = resolveEndpoint(host, port);
  EXPECT_TRUE(endpoint.has_value()) << host;
  return endpoint.value_or(Endpoint{});
}

class AddressLimits : public ::testing::Test {
 protected:
  // Sends `count` Hellos from `host` (each from its own port) and returns how many
  // challenges the server sent back.
  size_t hellos(const std::string& host, int count) {
    harness.network.queued.clear();
    for (int i = 0; i < count; ++i) {
      // Each Hello gets its own source port, 20000 + i, so only the address links them; count 15
      // uses ports 20000 to 20014.
      harness.deliver(at(host, static_cast<uint16_t>(20000 + i)),
                      sealHandshakePayload(buildHelloPayload(2, Bytes(16, 1))));
    }
    const size_t answered = harness.network.queued.size();
    harness.network.queued.clear();
    return answered;
  }

  void later(int64_t ms) {
    harness.clock += ms;
    const auto lock = harness.server->lockForTest();
    harness.server->maintenanceTick(harness.clock);
  }

  size_t handshakeTableSize() {
    const auto lock = harness.server->lockForTest();
    return harness.server->limits().handshakeLimiter().size();
  }

  // The last "error" the peer received, or an empty command.
  static Command lastError(const TestPeer& peer) {
    const std::vector<Command> errors = peer.named("error");
    // Returns a Command named "none" when no error arrived, so callers can read fields without
    // checking first.
    return errors.empty() ? Command("none") : errors.back();
  }

  ServerHarness harness;
};

TEST_F(AddressLimits, HandshakesPerAddressGetTheBurstThenTheRate) {
  // The burst is 10: of 15 Hellos from one address, only 10 are answered.
  EXPECT_EQ(hellos("127.0.0.5", 15), 10u);
  // Other addresses are not held back by the flood.
  EXPECT_EQ(hellos("127.0.0.6", 3), 3u);
  // After 50 ms one more Hello is answered, and after a further 100 ms two more, one per 50 ms in
  // these steps.
  later(50);
  EXPECT_EQ(hellos("127.0.0.5", 5), 1u);
  later(100);
  EXPECT_EQ(hellos("127.0.0.5", 5), 2u);
  // A minute idle refills the burst, but only up to its size of 10 out of 30.
  later(60'000);
  EXPECT_EQ(hellos("127.0.0.5", 30), 10u);
}

TEST_F(AddressLimits, OneIpv6Slash64SharesOneBucket) {
  for (int host = 1; host <= 15; ++host) {
    harness.deliver(at("2001:db8:0:1::" + std::to_string(host), 5000),
                    sealHandshakePayload(buildHelloPayload(2, Bytes(16, 1))));
  }
  // Fifteen hosts in 2001:db8:0:1::/64 share one bucket, so only the burst of 10 is answered. An
  // address in another /64 is answered in full.
  EXPECT_EQ(harness.network.queued.size(), 10u);
  EXPECT_EQ(hellos("2001:db8:0:2::1", 2), 2u);
}

TEST_F(AddressLimits, ClientStillConnectsWhileItsAddressIsNotFlooded) {
  EXPECT_EQ(hellos("127.0.0.9", 40), 10u);
  TestPeer& peer = harness.addPeer(10, 7000);
  EXPECT_NE(harness.connect(peer), 0);
}

TEST_F(AddressLimits, SpoofedAddressFloodStaysWithinTheTableBound) {
  // Handshake-typed packets with an unknown message kind: counted, then dropped
  // without a reply, so the flood is cheap to run here.
  const Bytes junk = sealHandshakePayload(Bytes{9});
  Endpoint from = at("2001:db8::1", 5000);
  // Sends 5000 more distinct /64s than the table holds, yet the table must stay at exactly
  // kAddressTableCapacity.
  for (uint32_t n = 0; n < kAddressTableCapacity + 5000; ++n) {
    // Address bytes 4-7 (the address follows the family, port and flow fields) give
    // each packet its own /64.
    std::memcpy(from.address.data() + 8 + 4, &n, sizeof(n));
    harness.deliver(from, junk);
  }
  EXPECT_EQ(handshakeTableSize(), kAddressTableCapacity);
  // One second with no traffic plus a maintenance tick empties the table.
  later(1000);
  EXPECT_EQ(handshakeTableSize(), 0u);
}

TEST_F(AddressLimits, SixthServerPasswordCheckIn10SecondsIsRefusedWithoutHashing) {
  EXPECT_TRUE(harness.store.setSetting("require_steam", "0"));
  EXPECT_TRUE(harness.store.setSetting("password", hashPassword("sesame")));
  const auto signIn = [this](uint16_t port, const std::string& password) -> TestPeer& {
    TestPeer& peer = harness.addPeer(7, port);
    EXPECT_NE(harness.connect(peer), 0);
    Command init("clientinit");
    init.set("name", "Eve" + std::to_string(port));
    init.set("password", password);
    peer.connection->sendCommand(init);
    harness.pump();
    return peer;
  };
  // Five wrong attempts one second apart, all from addPeer(7, ...) on ports 1 to 5, use up the
  // limit.
  for (uint16_t port = 1; port <= 5; ++port) {
    EXPECT_EQ(lastError(signIn(port, "wrong")).getString("msg"), "wrong server password");
    harness.advance(1000);
  }
  // The right password would pass a real check, so "slow down" shows none was made.
  TestPeer& refused = signIn(6, "sesame");
  EXPECT_EQ(lastError(refused).getInt("id", 0, -1), ErrorSlowDown);
  EXPECT_EQ(lastError(refused).getString("msg"), "slow down");
  EXPECT_FALSE(refused.received("welcome"));
  {
    const auto lock = harness.server->lockForTest();
    const Client* client = harness.server->clients().findClient(
        static_cast<uint16_t>(refused.named("connected").back().getUint("clid")));
    ASSERT_NE(client, nullptr);
    // The refused client is marked leaving rather than removed, so it can still be found in the
    // table.
    EXPECT_TRUE(client->leaving);
  }

  // Ten seconds after the first check, one more is allowed.
  harness.advance(5000);
  EXPECT_TRUE(signIn(7, "sesame").received("welcome"));
}

TEST_F(AddressLimits, ChannelPasswordChecksShareTheLimit) {
  ChannelRecord vault;
  vault.name = "Vault";
  vault.sort = 1;
  vault.password = hashPassword("sesame");
  const int64_t vaultId = harness.store.createChannel(vault);
  ASSERT_NE(vaultId, 0);
  TestPeer& peer = harness.addPeer(8, 7000);
  Client* client = harness.connectSignedIn(peer, "Bob");
  ASSERT_NE(client, nullptr);
  // Records Bob's channel after sign-in, to show that the refused join leaves him there.
  const int64_t lobby = client->cid();

  const auto join = [&](const std::string& password) {
    Command request("joinchannel");
    request.setInt("cid", vaultId);
    request.set("password", password);
    request.set("return_code", "j");
    peer.connection->sendCommand(request);
    harness.pump();
    return lastError(peer);
  };
  // Five wrong channel passwords use up the limit, so the right password is then refused with
  // ErrorSlowDown, and the return_code is still echoed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(join("wrong").getInt("id", 0, -1), ErrorWrongPassword);
  const Command refused = join("sesame");
  EXPECT_EQ(refused.getInt("id", 0, -1), ErrorSlowDown);
  EXPECT_EQ(refused.getString("return_code"), "j");
  EXPECT_EQ(client->cid(), lobby);

  // Ten seconds later the right password is checked and the join goes through.
  harness.advance(10'000);
  EXPECT_EQ(join("sesame").getInt("id", 0, -1), ErrorOk);
  EXPECT_EQ(client->cid(), vaultId);
}

}  // namespace
}  // namespace sondaline::test
