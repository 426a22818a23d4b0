/*
 * Tests the chat request handler through a running test server with signed-in clients: channel,
 * server-wide, private and unknown scopes, refusals, length cutting and flood charging. Each test
 * starts the server, signs clients in, sends "chat" requests and checks both the reply and what
 * each client received after `sync`. It then reads the store under the server lock to check what
 * was saved. The last test calls `handleChat` directly on an in-memory harness, so the flood level
 * can be read exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/requests/chat_requests.h"
#include "tests/server/harness_server.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class ChatRequests : public HarnessServer {
 protected:
  // Takes the server lock before reading the store, because the store is shared with the running
  // server; the guard is held until the count is returned.
  int64_t storedMessages() {
    const auto held = lock();
    return store.countMessages();
  }
};

TEST_F(ChatRequests, ChannelChatReachesTheSendersChannelOnlyAndServerChatReachesAll) {
  startServer();
  const int64_t side = addChannel("Side", 1);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  // Moving Cat to "Side" leaves only Ann and Bob in the lobby, so a lobby chat must reach those
  // two and never Cat.
  expectReply(cat->request(makeRequest("joinchannel", {{"cid", std::to_string(side)}})), 0, "ok");
  // Syncing and clearing drops the join and sign-in notifications, so the later counts see only
  // chat traffic.
  for (HarnessClient* client : {ann.get(), bob.get(), cat.get()}) {
    sync(*client);
    client->notifications().clear();
  }

  // The time stored and sent is the server's wall clock, not the store's.
  harness.wallClock = 1'234'567'890;
  expectReply(bob->request(makeRequest("chat", {{"msg", "hello\tlobby\n"}})), 0, "ok");
  std::vector<MessageRecord> stored;
  {
    const auto held = lock();
    // The block scope copies the history out and releases the lock before the clients are synced
    // below.
    stored = *store.channelHistory(lobby, 10, 0);
  }
  ASSERT_EQ(stored.size(), 1u);
  // The stored time equals the wall clock set above, 1,234,567,890.
  EXPECT_EQ(stored[0].created, 1'234'567'890);
  for (HarnessClient* member : {ann.get(), bob.get()}) {
    sync(*member);
    const std::vector<Command> chats = queued(*member, "chat");
    ASSERT_EQ(chats.size(), 1u);
    // A request without "scope" is sent as scope 2, channel chat, and carries the lobby's cid; the
    // timestamp is unsigned while the id stays signed.
    Command expected("chat");
    expected.setInt("scope", 2);
    expected.set("from", "Bob");
    expected.set("fromuid", bob->uid());
    expected.set("msg", "hello\tlobby\n");
    expected.setUint("ts", static_cast<uint64_t>(stored[0].created));
    expected.setInt("id", stored[0].id);
    expected.setUint("cid", static_cast<uint64_t>(lobby));
    EXPECT_EQ(chats[0], expected);
  }
  sync(*cat);
  EXPECT_TRUE(queued(*cat, "chat").empty());

  // Scope 3 reaches every signed-in client, Cat in "Side" too, without a cid, and it is saved in
  // the server history rather than the lobby's.
  expectReply(cat->request(makeRequest("chat", {{"scope", "3"}, {"msg", "to all"}})), 0, "ok");
  for (HarnessClient* client : {ann.get(), bob.get(), cat.get()}) {
    sync(*client);
    const std::vector<Command> chats = queued(*client, "chat");
    // `back()` is used because Ann and Bob still hold the earlier lobby chat, which was never
    // cleared.
    ASSERT_FALSE(chats.empty());
    EXPECT_EQ(chats.back().getString("msg"), "to all");
    EXPECT_EQ(chats.back().getInt("scope"), 3);
    EXPECT_FALSE(chats.back().has("cid"));
  }
  const auto held = lock();
  ASSERT_EQ((*store.serverHistory(10, 0)).size(), 1u);
  EXPECT_EQ((*store.serverHistory(10, 0))[0].sender_uid, cat->uid());
}

TEST_F(ChatRequests, PrivateMessageReachesRecipientAndSenderAndToOneselfOnce) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);

  // A scope 1 chat goes to the target clid; the sender gets a copy too, and both copies name the
  // target by clid and uid.
  expectReply(
      bob->request(makeRequest(
          "chat", {{"scope", "1"}, {"target", std::to_string(cat->clid())}, {"msg", "psst"}})),
      0, "ok");
  for (HarnessClient* party : {bob.get(), cat.get()}) {
    sync(*party);
    const std::vector<Command> chats = queued(*party, "chat");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].getString("msg"), "psst");
    EXPECT_EQ(chats[0].getUint("target"), cat->clid());
    EXPECT_EQ(chats[0].getString("targetuid"), cat->uid());
    EXPECT_EQ(chats[0].getString("fromuid"), bob->uid());
    // Clearing here makes the next count see only the message Bob sends to himself.
    party->notifications().clear();
  }
  sync(*ann);
  EXPECT_TRUE(queued(*ann, "chat").empty());

  // A message to oneself is delivered once, not once as sender and once as recipient.
  expectReply(
      bob->request(makeRequest(
          "chat", {{"scope", "1"}, {"target", std::to_string(bob->clid())}, {"msg", "memo"}})),
      0, "ok");
  sync(*bob);
  EXPECT_EQ(queued(*bob, "chat").size(), 1u);

  const auto held = lock();
  const std::vector<MessageRecord> toCat =
      *store.privateHistory(conversationKey(bob->uid(), cat->uid()), 10, 0);
  ASSERT_EQ(toCat.size(), 1u);
  EXPECT_EQ(toCat[0].target_uid, cat->uid());
  // The self-conversation key is built by hand as Bob's uid twice, joined by the 0x1f byte.
  const std::vector<MessageRecord> memo =
      (*store.privateHistory(bob->uid() + '\x1f' + bob->uid(), 10, 0));
  ASSERT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo[0].body, "memo");
}

TEST_F(ChatRequests, RefusalsStoreAndDeliverNothing) {
  // The setting is written before the server starts, so Bob signs in without the private chat
  // permission.
  EXPECT_TRUE(store.setSetting("perm.privatechat", "0"));
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  auto unsigned_ = connectOnly(9);
  ASSERT_NE(unsigned_, nullptr);

  const std::string annClid = std::to_string(ann->clid());
  struct Case {
    HarnessClient* sender;
    Fields fields;
    int64_t code;
    std::string text;
  };
  // A message made only of control bytes cleans to nothing, as does a missing "msg". Bob's private
  // chat is refused for permission (6). Ann's private chats fail only on the target (8): an
  // unknown clid, no target, a clid 65536 too high, or a client that never signed in.
  const std::vector<Case> cases = {
      {bob.get(), {{"msg", "\x01\x02\x1b\x7f"}}, 11, "empty message"},
      {bob.get(), {{"scope", "3"}}, 11, "empty message"},
      {bob.get(),
       {{"scope", "1"}, {"target", annClid}, {"msg", "hi"}},
       6,
       "you may not send that kind of message"},
      {ann.get(), {{"scope", "1"}, {"target", "4000"}, {"msg", "hi"}}, 8, "no such user"},
      {ann.get(), {{"scope", "1"}, {"msg", "hi"}}, 8, "no such user"},
      // 65536 more than a real clid must not reach that client.
      {ann.get(),
       {{"scope", "1"}, {"target", std::to_string(65536 + bob->clid())}, {"msg", "hi"}},
       8,
       "no such user"},
      {ann.get(),
       {{"scope", "1"}, {"target", std::to_string(unsigned_->clid())}, {"msg", "hi"}},
       8,
       "no such user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest("chat", c.fields).toText());
    expectReply(c.sender->request(makeRequest("chat", c.fields)), c.code, c.text);
  }
  EXPECT_EQ(storedMessages(), 0);
  for (HarnessClient* client : {ann.get(), bob.get()}) {
    sync(*client);
    EXPECT_TRUE(queued(*client, "chat").empty());
  }
  // Without "privatechat" the channel is still open to Bob, and an admin may do anything.
  expectReply(bob->request(makeRequest("chat", {{"msg", "in the open"}})), 0, "ok");
  expectReply(
      ann->request(makeRequest(
          "chat", {{"scope", "1"}, {"target", std::to_string(bob->clid())}, {"msg", "hi"}})),
      0, "ok");
  // The two requests after the refusals are the only messages saved.
  EXPECT_EQ(storedMessages(), 2);
}

TEST_F(ChatRequests, LongMessageIsCutTo1024BytesOnACharacterBoundary) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  const std::string letters(2000, 'a');
  // The 1,023 'b' bytes are followed by a two-byte character at bytes 1,024 and 1,025. A cut at
  // 1,024 would split it, so the whole character and everything after it are dropped, leaving
  // 1,023 bytes.
  const std::string splitCharacter = std::string(1023, 'b') + "\xc3\xa9" + "tail";
  for (const auto& [sent, kept] : std::vector<std::pair<std::string, std::string>>{
           {letters, letters.substr(0, 1024)}, {splitCharacter, std::string(1023, 'b')}}) {
    ann->notifications().clear();
    expectReply(ann->request(makeRequest("chat", {{"msg", sent}})), 0, "ok");
    ASSERT_EQ(queued(*ann, "chat").size(), 1u);
    EXPECT_EQ(queued(*ann, "chat")[0].getString("msg"), kept);
    const auto held = lock();
    EXPECT_EQ((*store.channelHistory(lobby, 1, 0)).at(0).body, kept);
  }
}

TEST_F(ChatRequests, UnknownScopeIsAcceptedAndGoesNowhere) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  // Scope 7 gets an "ok" reply, yet nothing is stored or delivered.
  expectReply(bob->request(makeRequest("chat", {{"scope", "7"}, {"msg", "lost"}})), 0, "ok");
  EXPECT_EQ(storedMessages(), 0);
  for (HarnessClient* client : {ann.get(), bob.get()}) {
    sync(*client);
    EXPECT_TRUE(queued(*client, "chat").empty());
  }
}

// In-memory, with the handler called directly, so no decay step can interfere.
TEST(ChatFloodCharge, ChatCostsUsersThreeMoreUnitsAndAdminsNothing) {
  // The handler runs under the server lock on the harness's own context, so each call charges the
  // flood level once and nothing lowers it between calls.
  ServerHarness harness;
  TestPeer& adminPeer = harness.addPeer(2, 5000);
  TestPeer& userPeer = harness.addPeer(3, 5000);
  Client* admin = harness.connectSignedIn(adminPeer, "Ann", true);
  Client* user = harness.connectSignedIn(userPeer, "Bob");
  ASSERT_TRUE(admin && user);
  const auto held = harness.server->lockForTest();
  const Command chat = makeRequest("chat", {{"msg", "hi"}});
  const Command empty = makeRequest("chat", {{"msg", "\x01"}});  // refused before the charge
  ServerContext& context = harness.server->context();
  for (const auto& [client, command] :
       {std::pair{admin, &chat}, std::pair{user, &chat}, std::pair{user, &empty}}) {
    Request request(context, *client, *command);
    handleChat(request);
  }
  EXPECT_EQ(admin->floodLevel, 0.0);
  // Bob's 3.0 comes only from the one accepted chat.
  EXPECT_EQ(user->floodLevel, 3.0);
}

}  // namespace
}  // namespace sondaline::test
