// Many clients chatting, talking, changing channels and reconnecting against the real
// server for a while. SONDALINE_SOAK_CLIENTS and SONDALINE_SOAK_SECONDS make it longer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "crypto/identity.h"
#include "protocol/udp_socket.h"
#include "tests/e2e/server_process.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {
namespace {

int64_t fromEnvironment(const char* name, int64_t defaultValue) {
  const char* text = std::getenv(name);
  const int64_t value = text ? parseInt64(text, defaultValue) : defaultValue;
  return value > 0 ? value : defaultValue;
}

// Ordinary users are flood-limited to a few requests a second; a chat line costs four
// points of the allowance, so each client chats at most every two seconds.
constexpr int64_t kChatGapMs = 2000;
constexpr uint64_t kFirstReturnCode = 1000000;

struct SoakUser {
  Identity identity = Identity::generate();
  std::string name;
  int lastByte = 2;
  std::unique_ptr<ChatClient> client;
  int64_t nextActionAt = 0;
  int64_t lastChatAt = 0;
  uint64_t nextReturnCode = kFirstReturnCode;
  std::map<uint64_t, std::string> pendingLines;  // return code to chat text
};

struct SoakFigures {
  uint64_t linesSent = 0;
  uint64_t voiceSent = 0;
  uint64_t channelChanges = 0;
  uint64_t reconnects = 0;
  uint64_t unexpectedEnds = 0;
  std::vector<std::string> refusals;
  std::set<std::string> acknowledged;
};

class Soak : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(netStart()); }
  void TearDown() override { netStop(); }

  // Takes what reached `user`: replies to its chat lines and any sign that the server
  // ended it.
  static void drain(SoakUser& user, SoakFigures& figures) {
    for (const Command& command : user.client->notifications()) {
      if (command.name() == "kicked") {
        ++figures.unexpectedEnds;
        ADD_FAILURE() << user.name << " was kicked: " << command.toText();
      }
      if (command.name() != "error") continue;
      const auto pending = user.pendingLines.find(command.getUint("return_code", 0, 0));
      if (pending == user.pendingLines.end()) continue;
      if (command.getInt("id", 0, -1) == 0) {
        figures.acknowledged.insert(pending->second);
      } else {
        figures.refusals.push_back(command.toText());
      }
      user.pendingLines.erase(pending);
    }
    user.client->notifications().clear();
    user.client->voice().clear();
  }

  TempDir temp;
  ServerProcess server;
};

TEST_F(Soak, ManyClientsChatTalkMoveAndReconnectWithoutLossOrGrowth) {
  const int64_t clientCount = fromEnvironment("SONDALINE_SOAK_CLIENTS", 60);
  const int64_t seconds = fromEnvironment("SONDALINE_SOAK_SECONDS", 20);
  const uint64_t seed = static_cast<uint64_t>(fromEnvironment("SONDALINE_SOAK_SEED", 1));
  // Room for clients that reconnected while their old record waits to be removed.
  ASSERT_TRUE(server.start(
      temp.path(), {"require_steam=0", "max_users=" + std::to_string(2 * clientCount + 16)}))
      << server.failureText();
  const std::optional<int64_t> rssAtStart = server.residentKiB();
  ASSERT_TRUE(rssAtStart.has_value());

  std::mt19937_64 random(seed);
  std::vector<SoakUser> users(static_cast<size_t>(clientCount));
  for (size_t i = 0; i < users.size(); ++i) {
    users[i].name = "soak" + std::to_string(i);
    users[i].lastByte = 2 + static_cast<int>(i % 250);  // spread over source addresses
    users[i].client = signedInClient(server.endpoint(), users[i].name, users[i].lastByte,
                                     users[i].identity, 10000);
    ASSERT_NE(users[i].client, nullptr) << users[i].name;
  }
  // The first user is the administrator and makes somewhere to move to.
  std::vector<std::string> channels;
  for (const char* name : {"North", "South", "East"}) {
    const std::optional<Command> reply =
        users[0].client->request(makeRequest("createchannel", {{"name", name}}), 10000);
    ASSERT_TRUE(reply && reply->getInt("id", 0, -1) == 0) << name;
    const std::optional<Command> created = users[0].client->waitFor("channelcreated", 10000);
    ASSERT_TRUE(created.has_value());
    channels.push_back(created->getString("cid"));
  }

  SoakFigures figures;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Every move and reconnect is announced to all clients, so the work grows with the
  // square of the client count; each client acts less often in a larger crowd so that
  // one driving thread keeps every client serviced.
  const int64_t slowdown = std::max<int64_t>(1, clientCount / 60);
  std::uniform_int_distribution<int64_t> pause(300 * slowdown, 1200 * slowdown);
  int64_t longestPassMs = 0;
  const int64_t began = monotonicMillis();
  const int64_t warmedAt = began + seconds * 1000 / 4;
  const int64_t endAt = began + seconds * 1000;
  std::optional<int64_t> rssWarm;
  while (monotonicMillis() < endAt) {
    const int64_t passBegan = monotonicMillis();
    for (SoakUser& user : users) {
      user.client->poll(0);
      drain(user, figures);
      const int64_t now = monotonicMillis();
      if (!user.client->isConnected()) {
        ++figures.unexpectedEnds;
        ADD_FAILURE() << user.name << " lost its connection: " << user.client->closeReason();
        user.client =
            signedInClient(server.endpoint(), user.name, user.lastByte, user.identity, 10000);
        ASSERT_NE(user.client, nullptr);
        continue;
      }
      if (now < user.nextActionAt) continue;
      user.nextActionAt = now + pause(random);
      const double roll = chance(random);
      if (roll < 0.45) {
        if (now - user.lastChatAt < kChatGapMs) continue;
        user.lastChatAt = now;
        const std::string text = user.name + " line " + std::to_string(figures.linesSent++);
        Command chat("chat");
        chat.set("msg", text);
        chat.setUint("return_code", user.nextReturnCode);
        user.pendingLines[user.nextReturnCode++] = text;
        user.client->send(chat);
      } else if (roll < 0.75) {
        Bytes frame(40);
        for (uint8_t& byte : frame) byte = static_cast<uint8_t>(random());
        user.client->sendVoice(PacketType::Voice, frame);
        ++figures.voiceSent;
      } else if (roll < 0.95) {
        Command join("joinchannel");
        join.set("cid", channels[random() % channels.size()]);
        join.setUint("return_code", 1);
        user.client->send(join);
        ++figures.channelChanges;
      } else {
        // Lines still unanswered when leaving are not counted as acknowledged.
        user.client->disconnect("soak reconnect");
        user.pendingLines.clear();
        user.client =
            signedInClient(server.endpoint(), user.name, user.lastByte, user.identity, 10000);
        ASSERT_NE(user.client, nullptr);
        user.lastChatAt = monotonicMillis();
        ++figures.reconnects;
      }
    }
    longestPassMs = std::max(longestPassMs, monotonicMillis() - passBegan);
    if (!rssWarm && monotonicMillis() >= warmedAt) rssWarm = server.residentKiB();
  }
  // Let the last replies arrive.
  const int64_t settleUntil = monotonicMillis() + 3000;
  while (monotonicMillis() < settleUntil) {
    bool waiting = false;
    for (SoakUser& user : users) {
      user.client->poll(0);
      drain(user, figures);
      waiting = waiting || !user.pendingLines.empty();
    }
    if (!waiting) break;
  }
  const std::optional<int64_t> rssEnd = server.residentKiB();
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(rssWarm && rssEnd);

  users.clear();
  EXPECT_EQ(server.stop(), 0) << server.failureText();
  const StoredChat stored = readStoredChat(temp.path() + "sondaline.db");
  ASSERT_TRUE(stored.opened);
  EXPECT_EQ(stored.integrity, "ok");
  const std::set<std::string> bodies(stored.bodies.begin(), stored.bodies.end());
  size_t missing = 0;
  for (const std::string& line : figures.acknowledged) missing += bodies.count(line) == 0 ? 1 : 0;

  std::printf(
      "[ soak     ] %lld clients, %lld s, seed %llu: RSS %lld KiB at start, %lld after warm-up, "
      "%lld at the end\n"
      "[ soak     ] %llu lines sent, %zu acknowledged, %zu stored, %zu acknowledged but missing; "
      "%llu voice frames, %llu channel changes, %llu reconnects, %llu unexpected ends; "
      "longest pass over the clients %lld ms\n",
      static_cast<long long>(clientCount), static_cast<long long>(seconds),
      static_cast<unsigned long long>(seed), static_cast<long long>(*rssAtStart),
      static_cast<long long>(*rssWarm), static_cast<long long>(*rssEnd),
      static_cast<unsigned long long>(figures.linesSent), figures.acknowledged.size(),
      stored.bodies.size(), missing, static_cast<unsigned long long>(figures.voiceSent),
      static_cast<unsigned long long>(figures.channelChanges),
      static_cast<unsigned long long>(figures.reconnects),
      static_cast<unsigned long long>(figures.unexpectedEnds),
      static_cast<long long>(longestPassMs));

  EXPECT_EQ(missing, 0u);
  EXPECT_TRUE(figures.refusals.empty()) << figures.refusals.front();
  EXPECT_GT(figures.acknowledged.size(), 0u);
  EXPECT_GT(figures.reconnects, 0u);
#ifndef SONDALINE_SANITIZED_SERVER
  // Generous: allocator slack and the database page cache may still grow a little.
  EXPECT_LE(*rssEnd, *rssWarm + std::max<int64_t>(32 * 1024, *rssWarm / 2))
      << "resident memory kept growing after warm-up";
#endif
}

}  // namespace
}  // namespace sondaline::test
