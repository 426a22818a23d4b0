/*
 * Implements the LiveServer fixture. SetUp brings up the network layer, opens a fresh Store in the
 * temporary directory, turns the "require_steam" setting off, and records the single channel of a
 * new database as the lobby. startServer then builds a Server over that Store and binds it to a
 * free loopback port. The client helpers build on one another: signIn calls connectOnly, which
 * opens a socket and completes the handshake; signIn then signs the client in, waits for a barrier
 * round trip and empties its queue. Helpers that read server state take the server's test lock
 * first.
 */
#include "tests/server/live_server.h"

#include "crypto/password.h"
#include "protocol/udp_socket.h"
#include "tests/server/client_steps.h"

namespace sondaline::test {

void LiveServer::SetUp() {
  ASSERT_TRUE(netStart());
  ASSERT_TRUE(store.open(dir.path() + "sondaline.db"));
  EXPECT_TRUE(store.setSetting("require_steam", "0"));
  const std::vector<ChannelRecord> channels = *store.listChannels();
  ASSERT_EQ(channels.size(), 1u);
  lobby = channels.front().id;
}

void LiveServer::TearDown() {
  // The server is reset before netStop, so its network thread ends while the network layer is
  // still up.
  server.reset();
  netStop();
}

void LiveServer::startServer() {
  server = std::make_unique<Server>(store);
  listenOnLoopback();
}

void LiveServer::listenOnLoopback() {
  ASSERT_TRUE(server->start("127.0.0.1", 0));
  // Port 0 lets the system pick a free port, and boundPort reports the one it picked. If resolving
  // fails, address is left as a default Endpoint.
  address = resolveEndpoint("127.0.0.1", server->boundPort()).value_or(Endpoint{});
}

std::unique_ptr<ChatClient> LiveServer::connectOnly(int lastByte,
                                                    std::optional<Identity> identity) {
  auto client = std::make_unique<ChatClient>(std::move(identity));
  if (!client->open("127.0.0." + std::to_string(lastByte))) {
    ADD_FAILURE() << "open: " << client->lastError();
    return nullptr;
  }
  if (!connectClient(*client, address)) return nullptr;
  return client;
}

std::unique_ptr<ChatClient> LiveServer::signIn(const std::string& name, int lastByte,
                                               std::optional<Identity> identity) {
  std::unique_ptr<ChatClient> client = connectOnly(lastByte, std::move(identity));
  if (!client || !signInAs(*client, name)) return nullptr;
  // The barrier reply comes after everything the server sent during sign-in, so the clear below
  // empties all of it.
  sync(*client);
  client->notifications().clear();
  return client;
}

void LiveServer::sync(ChatClient& client) {
  const std::optional<Command> reply = client.request(Command("barrier"));
  ASSERT_TRUE(reply.has_value()) << "no answer to the barrier request";
}

std::vector<Command> LiveServer::queued(ChatClient& client, const std::string& name) {
  std::vector<Command> found;
  for (const Command& command : client.notifications()) {
    if (command.name() == name) found.push_back(command);
  }
  return found;
}

std::vector<std::string> LiveServer::queuedNames(ChatClient& client) {
  std::vector<std::string> names;
  for (const Command& command : client.notifications()) names.push_back(command.name());
  return names;
}

int64_t LiveServer::addChannel(const std::string& name, int64_t sort, const std::string& password,
                               int64_t maxUsers) {
  ChannelRecord channel;
  channel.name = name;
  channel.sort = sort;
  channel.max_users = maxUsers;
  channel.password = password.empty() ? "" : hashPassword(password);
  // The lock is taken only once a Server exists. Before startServer, an empty unique_lock holds
  // nothing and the Store is written directly.
  const auto held = server ? lock() : std::unique_lock<std::recursive_mutex>();
  const int64_t id = store.createChannel(channel);
  EXPECT_NE(id, 0) << name;
  return id;
}

int64_t LiveServer::channelOf(const ChatClient& client) {
  const auto held = lock();
  const Client* record = server->clients().findClient(client.clid());
  // A clid the server does not know gives -1 rather than a channel id.
  return record ? record->cid() : -1;
}

}  // namespace sondaline::test
