#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "client/handshake.h"
#include "crypto/identity.h"
#include "crypto/key_exchange.h"
#include "protocol/command.h"
#include "protocol/connection.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"
#include "server/clean_text.h"
#include "server/error_code.h"
#include "server/permissions.h"
#include "server/request.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {

// Keeps what it is asked to send; the harness delivers it.
class Outbox : public DatagramSender {
 public:
  struct Datagram {
    Endpoint to;
    Bytes bytes;
  };
  bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) override {
    queued.push_back({to, Bytes(bytes.begin(), bytes.end())});
    return true;
  }
  std::vector<Datagram> queued;
};

// A client on the in-memory wire: its keys, its client-role Connection once the
// handshake succeeded, and what it received.
struct TestPeer {
  explicit TestPeer(Endpoint at) : endpoint(at) {}

  Endpoint endpoint;
  Identity identity = Identity::generate();
  KeyExchangePair keyExchange = makeKeyExchangePair();
  Outbox outbox;
  std::unique_ptr<Connection> connection;
  std::vector<Bytes> handshakeInbox;  // payloads of handshake packets from the server
  std::vector<Command> commands;
  bool silent = false;  // neither sends nor receives anything any more

  // Commands with this name, oldest first.
  [[nodiscard]] std::vector<Command> named(std::string_view name) const;
  [[nodiscard]] bool received(std::string_view name) const { return !named(name).empty(); }
};

// The endpoint 127.0.0.x:port as the server's dual-stack socket would report it.
[[nodiscard]] Endpoint loopback(int lastByte, uint16_t port);

// A Server over a fresh database, injected monotonic and wall clocks and an in-memory
// wire; no socket and no thread, password checks included. Tests drive it with handshake
// datagrams, pump() and advance().
class ServerHarness {
 public:
  ServerHarness();

  // Creates a peer at 127.0.0.lastByte:port (owned by the harness).
  TestPeer& addPeer(int lastByte, uint16_t port);

  // Hands a datagram from `from` to the server as the network loop would.
  void deliver(const Endpoint& from, std::span<const uint8_t> datagram);
  // Moves datagrams both ways until the wire is quiet. Datagrams for unknown
  // endpoints are counted in strayDatagrams.
  void pump();
  // Advances the clock and runs the maintenance tick, then pumps.
  void advance(int64_t ms);

  // Sends a Hello and returns the challenge the server answered with, if any.
  std::optional<HandshakeChallenge> hello(TestPeer& peer);
  // A sealed Auth for `challenge` with the peer's keys and identity.
  [[nodiscard]] Bytes auth(const TestPeer& peer, const HandshakeChallenge& challenge,
                           std::optional<uint64_t> workNonce = std::nullopt) const;
  // Runs the whole handshake; the peer's Connection is set up before the Auth is sent.
  // Returns the clid from "connected", or 0.
  uint16_t connect(TestPeer& peer);
  // connect, then marks the client signed in under `name` in the first channel, as a
  // successful sign-in would. Null when the handshake failed.
  Client* connectSignedIn(TestPeer& peer, const std::string& name, bool admin = false);

  // Runs the password checks the server queued and their completions, then pumps.
  void finishPasswordJobs() {
    server->runPasswordJobsForTest();
    pump();
  }

  // Datagrams the server sent since the last pump or take, not yet delivered.
  [[nodiscard]] size_t pendingFromServer() const { return network.queued.size(); }

  TempDir dir;
  Store store;
  int64_t clock = 10'000'000;  // monotonic milliseconds
  // Unix seconds: real at the start (tickets are signed with real times), then moved
  // only by the test; advance() leaves it alone.
  int64_t wallClock = unixTimeSeconds();
  Outbox network;
  std::unique_ptr<Server> server;
  std::map<std::string, std::unique_ptr<TestPeer>> peers;  // by Endpoint::toText
  size_t strayDatagrams = 0;
  // When false, pump finishes queued password checks as soon as they are queued, as a
  // quick worker would; when true they wait for finishPasswordJobs.
  bool holdPasswordJobs = false;
};

// "error" carrying `code` and `text`.
void expectReply(const std::optional<Command>& reply, int64_t code, const std::string& text);

// A request with the given key/value pairs in group 0.
Command makeRequest(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& fields);

// A test over a ServerHarness that also acts on the Server directly.
class HarnessTest : public ::testing::Test {
 protected:
  Server& server() { return *harness.server; }
  // Runs `action` on the Server under its lock, then delivers what it sent.
  template <typename Action>
  void locked(Action action) {
    {
      const auto lock = server().lockForTest();
      action(server());
    }
    harness.pump();
  }

  ServerHarness harness;
};

}  // namespace sondaline::test
