#include "tests/console/console_fixture.h"

#include "protocol/udp_socket.h"

namespace sondaline::test {

void ConsoleTest::SetUp() {
  ASSERT_TRUE(netStart());
  ASSERT_TRUE(store.open(dir.path() + "sondaline.db"));
  store.setSetting("require_steam", "0");
  const std::vector<ChannelRecord> channels = store.listChannels();
  ASSERT_EQ(channels.size(), 1u);
  lobby = channels.front().id;
}

void ConsoleTest::TearDown() {
  server.reset();
  netStop();
}

void ConsoleTest::startServer() {
  ASSERT_TRUE(server->start("127.0.0.1", 0));
  address = resolveEndpoint("127.0.0.1", server->boundPort()).value_or(Endpoint{});
}

std::unique_ptr<ChatClient> ConsoleTest::signIn(const std::string& name, int lastByte) {
  auto client = std::make_unique<ChatClient>();
  if (!client->open("127.0.0." + std::to_string(lastByte))) {
    ADD_FAILURE() << "open: " << client->lastError();
    return nullptr;
  }
  const ConnectResult connected = client->connect(address);
  if (!connected.ok) {
    ADD_FAILURE() << "connect: " << connected.reason;
    return nullptr;
  }
  Command init("clientinit");
  init.set("name", name);
  const std::optional<Command> welcome = client->signIn(init);
  if (!welcome || welcome->name() != "welcome" || welcome->getString("name") != name) {
    ADD_FAILURE() << "sign-in of " << name << ": " << (welcome ? welcome->toText() : "no answer");
    return nullptr;
  }
  sync(*client);
  client->notifications().clear();
  return client;
}

void ConsoleTest::sync(ChatClient& client) {
  const std::optional<Command> reply = client.request(Command("barrier"));
  ASSERT_TRUE(reply.has_value()) << "no answer to the barrier request";
}

std::vector<std::string> ConsoleTest::queuedNames(ChatClient& client) {
  std::vector<std::string> names;
  for (const Command& command : client.notifications()) names.push_back(command.name());
  return names;
}

std::vector<Command> ConsoleTest::queued(ChatClient& client, const std::string& name) {
  std::vector<Command> found;
  for (const Command& command : client.notifications()) {
    if (command.name() == name) found.push_back(command);
  }
  return found;
}

int64_t ConsoleTest::addChannel(const std::string& name, int64_t sort) {
  ChannelRecord channel;
  channel.name = name;
  channel.sort = sort;
  const auto held = lock();
  const int64_t id = store.createChannel(channel);
  EXPECT_NE(id, 0) << name;
  return id;
}

UserRecord ConsoleTest::userOf(const ChatClient& client) {
  const auto held = lock();
  const std::optional<UserRecord> user = store.findUserByUid(client.uid());
  EXPECT_TRUE(user.has_value()) << client.uid();
  return user.value_or(UserRecord{});
}

void expectReply(const ConsoleReply& reply, bool ok, const std::string& text) {
  EXPECT_EQ(reply.ok, ok) << reply.text;
  EXPECT_EQ(reply.text, text);
}

}  // namespace sondaline::test
