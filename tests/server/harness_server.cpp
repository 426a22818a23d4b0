/*
 * Implements the HarnessServer fixture. SetUp sets one sign-in setting to 0 and records the single
 * channel of a fresh store as lobby. The client helpers build on one another: newClient adds a
 * peer, connectOnly runs the handshake, and signIn adds sign-in and empties the queue. The other
 * helpers read a client's queue and add or look up channels.
 */
#include "tests/server/harness_server.h"

#include "crypto/password.h"
#include "tests/server/client_steps.h"

namespace sondaline::test {

void HarnessServer::SetUp() {
  EXPECT_TRUE(store.setSetting("require_steam", "0"));
  const std::vector<ChannelRecord> channels = *store.listChannels();
  // A fresh database must hold exactly one channel, and lobby relies on that.
  ASSERT_EQ(channels.size(), 1u);
  lobby = channels.front().id;
}

std::unique_ptr<HarnessClient> HarnessServer::newClient(int lastByte,
                                                        std::optional<Identity> identity) {
  // Ports count up from 5000 within each fixture, so clients on the same address still get
  // distinct endpoints.
  TestPeer& peer = harness.addPeer(lastByte, nextPort_++);
  // A supplied identity replaces the one the peer was created with.
  if (identity) peer.identity = std::move(*identity);
  return std::make_unique<HarnessClient>(harness, peer);
}

std::unique_ptr<HarnessClient> HarnessServer::connectOnly(int lastByte,
                                                          std::optional<Identity> identity) {
  std::unique_ptr<HarnessClient> client = newClient(lastByte, std::move(identity));
  // A failed handshake yields null.
  if (!connectClient(*client)) return nullptr;
  return client;
}

std::unique_ptr<HarnessClient> HarnessServer::signIn(const std::string& name, int lastByte,
                                                     std::optional<Identity> identity) {
  std::unique_ptr<HarnessClient> client = connectOnly(lastByte, std::move(identity));
  // A failed sign-in also yields null; on success the queue is emptied, so tests see only what
  // follows sign-in.
  if (!client || !signInAs(*client, name)) return nullptr;
  client->notifications().clear();
  return client;
}

std::vector<Command> HarnessServer::queued(HarnessClient& client, const std::string& name) {
  std::vector<Command> found;
  for (const Command& command : client.notifications()) {
    if (command.name() == name) found.push_back(command);
  }
  return found;
}

std::vector<std::string> HarnessServer::queuedNames(HarnessClient& client) {
  std::vector<std::string> names;
  for (const Command& command : client.notifications()) names.push_back(command.name());
  return names;
}

int64_t HarnessServer::addChannel(const std::string& name, int64_t sort,
                                  const std::string& password, int64_t maxUsers) {
  ChannelRecord channel;
  channel.name = name;
  channel.sort = sort;
  channel.max_users = maxUsers;
  // An empty password leaves the channel unlocked; any other password is stored only as its hash.
  channel.password = password.empty() ? "" : hashPassword(password);
  const auto held = lock();
  const int64_t id = store.createChannel(channel);
  EXPECT_NE(id, 0) << name;
  return id;
}

int64_t HarnessServer::channelOf(const HarnessClient& client) {
  const auto held = lock();
  const Client* record = server->clients().findClient(client.clid());
  // The record's cid, or -1 when the server has no client with that clid, as after a kick.
  return record ? record->cid() : -1;
}

}  // namespace sondaline::test
