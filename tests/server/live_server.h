#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/chat_client.h"
#include "protocol/command.h"
#include "server/clean_text.h"
#include "server/error_code.h"
#include "server/permissions.h"
#include "server/request.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/server/server_harness.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {

// A Server with its network thread on a free loopback port over a fresh Store, and
// signed-in ChatClients that talk to it over real sockets. Sign-in needs no ticket. The
// first client to sign in is the administrator.
class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes a new Server and starts it; settings changed before this are seen by it from
  // the start.
  void startServer();
  // Starts the existing `server` on a free loopback port and records its address.
  void listenOnLoopback();

  // A client that completed the handshake from 127.0.0.<lastByte> but has not signed
  // in. Null (with a test failure) when a step fails.
  std::unique_ptr<ChatClient> connectOnly(int lastByte,
                                          std::optional<Identity> identity = std::nullopt);
  // Connects a new client from 127.0.0.<lastByte> and signs it in as `name`, then
  // empties its queue. Null (with a test failure) when any step fails.
  std::unique_ptr<ChatClient> signIn(const std::string& name, int lastByte = 2,
                                     std::optional<Identity> identity = std::nullopt);

  // Waits until everything the server sent `client` before this call has arrived:
  // the reply to an unknown request comes after it on the same ordered stream.
  static void sync(ChatClient& client);
  // The queued commands named `name`, oldest first; they stay queued.
  static std::vector<Command> queued(ChatClient& client, const std::string& name);
  // The names of the queued commands, oldest first.
  static std::vector<std::string> queuedNames(ChatClient& client);

  // A channel stored directly, as the console would; returns its id.
  int64_t addChannel(const std::string& name, int64_t sort = 0, const std::string& password = {},
                     int64_t maxUsers = 0);
  // The channel the server has `client` in; -1 when it does not know the client.
  [[nodiscard]] int64_t channelOf(const ChatClient& client);

  std::unique_lock<std::recursive_mutex> lock() { return server->lockForTest(); }

  TempDir dir;
  // The Store's clock when set (stored times such as last seen), else the real one.
  std::optional<int64_t> storeNow;
  Store store{[this] { return storeNow.value_or(unixTimeSeconds()); }};
  std::unique_ptr<Server> server;
  Endpoint address;
  int64_t lobby = 0;  // the first channel of a fresh database
};

}  // namespace sondaline::test
