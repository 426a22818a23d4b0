#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "client/chat_client.h"
#include "console/console.h"
#include "protocol/command.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {

// A Console over a Server and a fresh Store. Tests that need connected clients call
// startServer() and sign ChatClients in over loopback sockets; the others use the
// server without starting it. Sign-in needs no ticket here.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startServer();

  // Connects from 127.0.0.<lastByte> and signs in as `name`; the queue is emptied
  // afterwards. Null (with a test failure) when any step fails.
  std::unique_ptr<ChatClient> signIn(const std::string& name, int lastByte = 2);

  // Waits until everything the server sent `client` so far has arrived: the reply to
  // an unknown request travels behind it on the same ordered stream.
  static void sync(ChatClient& client);
  // Names of the queued commands, oldest first.
  static std::vector<std::string> queuedNames(ChatClient& client);
  // Queued commands named `name`, oldest first.
  static std::vector<Command> queued(ChatClient& client, const std::string& name);

  ConsoleReply run(const std::string& line) { return console.execute(line); }
  std::unique_lock<std::recursive_mutex> lock() {
    return std::unique_lock<std::recursive_mutex>(server->serverLock);
  }

  // A channel stored directly; returns its id.
  int64_t addChannel(const std::string& name, int64_t sort = 0);
  // The stored user of a signed-in client.
  UserRecord userOf(const ChatClient& client);

  TempDir dir;
  // The Store's clock when set (stored times such as last seen), else the real one.
  std::optional<int64_t> storeNow;
  Store store{[this] { return storeNow.value_or(unixTimeSeconds()); }};
  std::unique_ptr<Server> server = std::make_unique<Server>(store);
  Console console{*server};
  Endpoint address;
  int64_t lobby = 0;  // the first channel of a fresh database
};

// Expects `reply` to be exactly (ok, text).
void expectReply(const ConsoleReply& reply, bool ok, const std::string& text);

}  // namespace sondaline::test
