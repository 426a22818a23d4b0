#pragma once

#include <string>

#include "client/chat_client.h"
#include "console/console.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/server/live_server.h"

namespace sondaline::test {

// A Console over a Server and a fresh Store. Tests that need connected clients call
// startServer() and sign ChatClients in over loopback sockets; the others use the
// server without starting it.
class ConsoleTest : public LiveServer {
 protected:
  // Starts the Server the console was made with, so the console keeps referring to it.
  void startServer() { listenOnLoopback(); }

  ConsoleReply run(const std::string& line) { return console.execute(line); }

  // The stored user of a signed-in client.
  UserRecord userOf(const ChatClient& client);

  Console console{createServer()};

 private:
  Server& createServer();
};

// Expects `reply` to be exactly (ok, text).
void expectReply(const ConsoleReply& reply, bool ok, const std::string& text);

}  // namespace sondaline::test
