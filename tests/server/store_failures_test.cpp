// Requests while the database fails or is held by another process.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "storage/database.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

// Both peers are signed in by the constructor, and every payload handed to Bob's packet callback
// is copied into heardByBob, which the busy-database test uses to count relayed voice.
class StoreFailures : public ::testing::Test {
 protected:
  StoreFailures() {
    annClient = harness.connectSignedIn(ann, "Ann");
    bobClient = harness.connectSignedIn(bob, "Bob");
    // The callback captures this; it is registered after sign-in, so only what arrives later is
    // recorded.
    bob.connection->setOnPacket([this](PacketType, std::span<const uint8_t> payload) {
      heardByBob.emplace_back(payload.begin(), payload.end());
    });
  }

  // Pumps right after sending, so the server's answer is in place before the test reads it.
  void send(TestPeer& peer, const Command& command) {
    peer.connection->sendCommand(command);
    harness.pump();
  }
  // Every chat carries return_code "c", so the error reply can be checked for it.
  static Command chat(const std::string& scope, const std::string& text) {
    Command command("chat");
    command.set("scope", scope);
    command.set("msg", text);
    command.set("return_code", "c");
    return command;
  }
  // A second connection to the server's database file, as another process would open.
  bool openOutsider() { return outsider.open(harness.dir.path() + "sondaline.db"); }

  // Declared before ann and bob because their initializers call harness.addPeer; members are built
  // in this order.
  ServerHarness harness;
  TestPeer& ann = harness.addPeer(2, 5000);
  TestPeer& bob = harness.addPeer(3, 5000);
  Client* annClient = nullptr;
  Client* bobClient = nullptr;
  std::vector<Bytes> heardByBob;
  Database outsider;
};

TEST_F(StoreFailures, ChatThatCannotBeStoredIsAnsweredWithErrorOneAndNotDelivered) {
  ASSERT_NE(annClient, nullptr);
  ASSERT_NE(bobClient, nullptr);
  ASSERT_TRUE(openOutsider());
  ASSERT_TRUE(outsider.exec("DROP TABLE messages"));
  for (const char* scope : {"1", "2", "3"}) {
    Command message = chat(scope, "lost");
    // The target is set for every scope, so only the failing store can stop delivery.
    message.setUint("target", bobClient->clid);
    send(ann, message);
    const std::vector<Command> errors = ann.named("error");
    ASSERT_FALSE(errors.empty());
    // A default of -1 keeps a missing id from passing as a real code.
    EXPECT_EQ(errors.back().getInt("id", 0, -1), ErrorFailed) << scope;
    EXPECT_EQ(errors.back().getString("msg"), "that did not work");
    EXPECT_EQ(errors.back().getString("return_code"), "c");
  }
  EXPECT_FALSE(ann.received("chat"));
  EXPECT_FALSE(bob.received("chat"));
}

TEST_F(StoreFailures, UnreadableChannelsAnswerErrorOneInsteadOfNoSuchChannel) {
  ASSERT_NE(annClient, nullptr);
  ASSERT_TRUE(openOutsider());
  ASSERT_TRUE(outsider.exec("DROP TABLE channels"));
  Command join("joinchannel");
  // Uses the next cid after Ann's, so with the table gone the answer is the generic failure rather
  // than "no such channel".
  join.setInt("cid", annClient->cid() + 1);
  send(ann, join);
  Command history("history");
  history.setInt("scope", 2);
  history.setInt("cid", annClient->cid() + 1);
  send(ann, history);
  const std::vector<Command> errors = ann.named("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].getInt("id", 0, -1), ErrorFailed);
  EXPECT_EQ(errors[1].getInt("id", 0, -1), ErrorFailed);
}

// Another process holds the write lock: the writer is told at once that it did not
// work, and everyone else's voice and reads go on.
TEST_F(StoreFailures, BusyDatabaseFailsTheWriterAndOthersKeepFlowing) {
  ASSERT_NE(annClient, nullptr);
  ASSERT_NE(bobClient, nullptr);
  ASSERT_TRUE(openOutsider());
  // Takes the database write lock and holds it until the COMMIT below, as another process would.
  ASSERT_TRUE(outsider.exec("BEGIN IMMEDIATE"));

  send(ann, chat("2", "while locked"));
  ASSERT_FALSE(ann.named("error").empty());
  EXPECT_EQ(ann.named("error").back().getInt("id", 0, -1), ErrorFailed);
  EXPECT_FALSE(bob.received("chat"));

  ann.connection->sendUnreliable(PacketType::Voice, Bytes{1, 2, 3, 4});
  harness.pump();
  // Voice does not touch the database, so exactly one payload reaches Bob while the lock is held.
  EXPECT_EQ(heardByBob.size(), 1u);
  Command history("history");
  history.setInt("scope", 2);
  history.set("return_code", "h");
  send(bob, history);
  ASSERT_FALSE(bob.named("error").empty());
  EXPECT_EQ(bob.named("error").back().getInt("id", 0, -1), ErrorOk);
  EXPECT_TRUE(bob.received("history"));

  // With the lock released, only "after" is delivered, which shows the first chat was dropped and
  // not sent late.
  ASSERT_TRUE(outsider.exec("COMMIT"));
  send(ann, chat("2", "after"));
  EXPECT_EQ(ann.named("error").back().getInt("id", 0, -1), ErrorOk);
  ASSERT_EQ(bob.named("chat").size(), 1u);
  EXPECT_EQ(bob.named("chat")[0].getString("msg"), "after");
}

}  // namespace
}  // namespace sondaline::test
