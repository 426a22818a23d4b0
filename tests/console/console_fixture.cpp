/*
 * Defines the ConsoleTest helpers that touch the store or server: building the server the console
 * is bound to, reading a signed-in client's stored user, and checking a console reply.
 */
#include "tests/console/console_fixture.h"

#include <memory>
#include <optional>

namespace sondaline::test {

Server& ConsoleTest::createServer() {
  server = std::make_unique<Server>(store);
  return *server;
}

UserRecord ConsoleTest::userOf(const ChatClient& client) {
  const auto held = lock();
  const Lookup<UserRecord> user = store.findUserByUid(client.uid());
  EXPECT_TRUE(user) << client.uid();
  return user.row().value_or(UserRecord{});
}

void expectReply(const ConsoleReply& reply, bool ok, const std::string& text) {
  // The text is printed on a wrong ok flag to show why the command failed.
  EXPECT_EQ(reply.ok, ok) << reply.text;
  EXPECT_EQ(reply.text, text);
}

}  // namespace sondaline::test
