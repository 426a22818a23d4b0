#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/identity.h"
#include "protocol/command.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/server/harness_client.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {

// The calls of LiveServer over a ServerHarness: a Server with injected clocks and an
// in-memory wire, no socket and no thread, and HarnessClients in place of ChatClients.
// Sign-in needs no ticket; the first client to sign in is the administrator. For
// handler tests that are not about sockets.
class HarnessServer : public ::testing::Test {
 protected:
  void SetUp() override;

  // The Server exists from the start and reads settings as it goes; kept so tests read
  // like their socket counterparts.
  void startServer() {}

  // A client that completed the handshake from 127.0.0.<lastByte> but has not signed
  // in. Null (with a test failure) when a step fails.
  std::unique_ptr<HarnessClient> connectOnly(int lastByte,
                                             std::optional<Identity> identity = std::nullopt);
  // Connects a new client from 127.0.0.<lastByte> and signs it in as `name`, then
  // empties its queue. Null (with a test failure) when any step fails.
  std::unique_ptr<HarnessClient> signIn(const std::string& name, int lastByte = 2,
                                        std::optional<Identity> identity = std::nullopt);
  // A client that has not connected yet, from 127.0.0.<lastByte>.
  std::unique_ptr<HarnessClient> newClient(int lastByte,
                                           std::optional<Identity> identity = std::nullopt);

  // Delivers everything in flight.
  void sync(HarnessClient&) { harness.pump(); }
  // The queued commands named `name`, oldest first; they stay queued.
  static std::vector<Command> queued(HarnessClient& client, const std::string& name);
  // The names of the queued commands, oldest first.
  static std::vector<std::string> queuedNames(HarnessClient& client);

  // A channel stored directly, as the console would; returns its id.
  int64_t addChannel(const std::string& name, int64_t sort = 0, const std::string& password = {},
                     int64_t maxUsers = 0);
  // The channel the server has `client` in; -1 when it does not know the client.
  [[nodiscard]] int64_t channelOf(const HarnessClient& client);

  std::unique_lock<std::recursive_mutex> lock() { return server->lockForTest(); }

  ServerHarness harness;
  Store& store = harness.store;
  std::unique_ptr<Server>& server = harness.server;
  int64_t lobby = 0;  // the first channel of a fresh database

 private:
  uint16_t nextPort_ = 5000;  // several clients may share an address
};

}  // namespace sondaline::test
