/*
 * Runs a Server with no sockets or threads of its own. Each TestPeer owns a client Connection
 * whose sends land in its Outbox, and the server's sends land in the harness's Outbox. pump
 * carries datagrams in both directions under the server lock until nothing moves. connect runs the
 * handshake over that wire, and advance moves the injected clock and runs the server's tick.
 * Password jobs run only inside pump, when holdPasswordJobs is false, or through
 * finishPasswordJobs.
 */
#include "tests/server/server_harness.h"

#include <gtest/gtest.h>

namespace sondaline::test {

// Returns copies, oldest first; it returns empty when nothing matches.
std::vector<Command> TestPeer::named(std::string_view name) const {
  std::vector<Command> found;
  for (const Command& command : commands) {
    if (command.name() == name) found.push_back(command);
  }
  return found;
}

Endpoint loopback(int lastByte, uint16_t port) {
  const std::optional<Endpoint> endpoint =
      resolveEndpoint("127.0.0." + std::to_string(lastByte), port);
  // On failure the test is marked failed and a default Endpoint is returned.
  EXPECT_TRUE(endpoint.has_value());
  return endpoint.value_or(Endpoint{});
}

ServerHarness::ServerHarness() {
  // A fresh database file inside the harness's temporary directory.
  EXPECT_TRUE(store.open(dir.path() + "sondaline.db"));
  ServerOptions options;
  // Both lambdas read the fields at each call, so a test moves time by changing `clock` or
  // `wallClock`.
  options.monotonic = [this] { return clock; };
  options.wall = [this] { return wallClock; };
  options.sender = &network;
  // Zero threads: password jobs run only when the harness asks for them.
  options.passwordThreads = 0;
  server = std::make_unique<Server>(store, options);
  const auto lock = server->lockForTest();
  EXPECT_TRUE(server->prepareKeys());
}

TestPeer& ServerHarness::addPeer(int lastByte, uint16_t port) {
  auto peer = std::make_unique<TestPeer>(loopback(lastByte, port));
  TestPeer& added = *peer;
  // Keyed by endpoint text, which pump uses to route the server's datagrams to a peer.
  peers[added.endpoint.toText()] = std::move(peer);
  return added;
}

void ServerHarness::deliver(const Endpoint& from, std::span<const uint8_t> datagram) {
  const auto lock = server->lockForTest();
  server->routeDatagram(from, datagram);
}

void ServerHarness::pump() {
  // Each round runs any password jobs not held, delivers the server's datagrams, then the peers'
  // datagrams; it stops at the first round where nothing moved, and fails after 1000 rounds.
  for (int round = 0; round < 1000; ++round) {
    bool moved = false;
    if (!holdPasswordJobs && server->passwordWorker().pending() > 0) {
      server->runPasswordJobsForTest();
      moved = true;
    }
    std::vector<Outbox::Datagram> fromServer;
    // Swapping the queue out first means datagrams sent during delivery wait for the next round.
    fromServer.swap(network.queued);
    for (const Outbox::Datagram& datagram : fromServer) {
      moved = true;
      const auto found = peers.find(datagram.to.toText());
      if (found == peers.end()) {
        ++strayDatagrams;
        continue;
      }
      TestPeer& peer = *found->second;
      // A silent peer's incoming datagrams are dropped, though they still count as movement.
      if (peer.silent) continue;
      const std::optional<PacketHeader> header = peekHeader(datagram.bytes);
      // Handshake replies bypass the Connection, which may not be set up yet.
      if (header && header->type == PacketType::Handshake) {
        if (auto payload = openHandshakePacket(datagram.bytes))
          peer.handshakeInbox.push_back(*payload);
      } else if (peer.connection) {
        peer.connection->receive(datagram.bytes);
      }
    }
    for (auto& [key, peer] : peers) {
      std::vector<Outbox::Datagram> fromPeer;
      fromPeer.swap(peer->outbox.queued);
      // The outbox is emptied before the silent check, so whatever a silent peer queued is thrown
      // away.
      if (peer->silent) continue;
      for (const Outbox::Datagram& datagram : fromPeer) {
        moved = true;
        deliver(peer->endpoint, datagram.bytes);
      }
    }
    if (!moved) return;
  }
  ADD_FAILURE() << "the wire did not go quiet";
}

void ServerHarness::advance(int64_t ms) {
  clock += ms;
  {
    const auto lock = server->lockForTest();
    server->maintenanceTick(clock);
  }
  for (auto& [key, peer] : peers) {
    // Each live peer's Connection is serviced after the clock moves, and pump then carries
    // whatever that produced.
    if (peer->connection && !peer->silent) peer->connection->service();
  }
  pump();
}

std::optional<HandshakeChallenge> ServerHarness::hello(TestPeer& peer) {
  const Bytes nonce(kHandshakeNonceSize, 7);
  deliver(peer.endpoint, sealHandshakePayload(buildHelloPayload(kProtocolVersion, nonce)));
  pump();
  if (peer.handshakeInbox.empty()) return std::nullopt;
  const Bytes reply = peer.handshakeInbox.back();
  // Cleared so the next hello sees only its own reply.
  peer.handshakeInbox.clear();
  return parseChallenge(reply);
}

Bytes ServerHarness::auth(const TestPeer& peer, const HandshakeChallenge& challenge,
                          std::optional<uint64_t> workNonce) const {
  // Proof of work is solved at difficulty 12 unless a test passes its own nonce.
  const uint64_t work = workNonce ? *workNonce : solveProofOfWork(challenge.cookie, 12);
  return sealHandshakePayload(buildAuthPayload(challenge, work, peer.keyExchange, peer.identity));
}

uint16_t ServerHarness::connect(TestPeer& peer) {
  const std::optional<HandshakeChallenge> challenge = hello(peer);
  if (!challenge) return 0;
  const std::optional<SessionKeys> keys =
      clientSessionKeys(peer.keyExchange, challenge->serverKeyExchange);
  if (!keys) return 0;
  // Set up before the Auth is sent, so the "connected" reply can be received and recorded in
  // `commands`.
  peer.connection = std::make_unique<Connection>(peer.outbox, loopback(1, kDefaultPort), false,
                                                 [this] { return clock; });
  peer.connection->setKeys(*keys);
  peer.connection->setOnCommand(
      [&peer](const Command& command) { peer.commands.push_back(command); });
  deliver(peer.endpoint, auth(peer, *challenge));
  pump();
  const std::vector<Command> connected = peer.named("connected");
  if (connected.empty()) return 0;
  const auto clid = static_cast<uint16_t>(connected.back().getUint("clid"));
  peer.connection->setClientId(clid);
  return clid;
}

Client* ServerHarness::connectSignedIn(TestPeer& peer, const std::string& name, bool admin) {
  const uint16_t clid = connect(peer);
  const auto lock = server->lockForTest();
  Client* client = server->clients().findClient(clid);
  if (client == nullptr) return nullptr;
  client->joined = true;
  // The limits for signed-in clients, applied only when the client has a connection.
  if (client->connection) client->connection->setLimits(kSignedInLimits);
  client->name = name;
  client->role = admin ? Role::Admin : Role::User;
  client->perms = 0x0F;
  const std::vector<ChannelRecord> channels = *store.listChannels();
  // Any failed move into the first listed channel returns null; with no channels, the client stays
  // where it is.
  if (!channels.empty() && !server->clients().moveToChannel(*client, channels.front().id)) {
    return nullptr;
  }
  return client;
}

void expectReply(const std::optional<Command>& reply, int64_t code, const std::string& text) {
  ASSERT_TRUE(reply.has_value()) << "no reply";
  EXPECT_EQ(reply->name(), "error");
  // The full command text is printed on a mismatch.
  EXPECT_EQ(reply->getInt("id", 0, -1), code) << reply->toText();
  EXPECT_EQ(reply->getString("msg"), text) << reply->toText();
}

Command makeRequest(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  Command request(name);
  for (const auto& [key, value] : fields) request.set(key, value);
  return request;
}

}  // namespace sondaline::test
