/*
 * Tests how the server dispatches commands from signed-in and not yet signed-in clients, using the
 * in-memory HarnessServer fixture. The Dispatch fixture adds freshUser, which signs a client in
 * with a single clientinit, and burst, which fires unknown requests without reading their replies.
 * The tests cover the refusal before sign-in, unknown request names, the flood meter and its kick,
 * the administrator's exemption, and the msg carried by userleft on disconnect. The last test
 * calls the free function sendError directly under the server lock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "tests/server/harness_server.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

class Dispatch : public HarnessServer {
 protected:
  // Connects and signs in without any further request, so the flood meter starts at 0.
  std::unique_ptr<HarnessClient> freshUser(const std::string& name, int lastByte) {
    // connectOnly already records a test failure when the handshake fails, so only the null is
    // passed on here.
    auto client = connectOnly(lastByte);
    if (!client) return nullptr;
    const std::optional<Command> welcome =
        client->signIn(makeRequest("clientinit", {{"name", name}}));
    // signIn yields the first welcome or error, so an error reply and no reply at all both count
    // as a failed sign-in.
    if (!welcome || welcome->name() != "welcome") {
      ADD_FAILURE() << "cannot sign in " << name;
      return nullptr;
    }
    // Drops the welcome and anything sent with it, so later checks on queued see only replies the
    // test itself caused.
    client->notifications().clear();
    return client;
  }

  // Sends `count` unknown requests back to back, without waiting for any reply.
  static void burst(HarnessClient& client, int count) {
    for (int i = 0; i < count; ++i) {
      Command request("nosuchthing");
      // Each request gets a distinct return code (burst0, burst1, ...), so the error replies can
      // be told apart.
      request.set("return_code", "burst" + std::to_string(i));
      // send pumps after each request, so the error replies pile up in the client's notifications
      // unread.
      client.send(request);
    }
  }
};

// Before clientinit the server answers with error 11 and leaves out return_code, even though the
// request supplied r1.
TEST_F(Dispatch, RequestsBeforeSignInAreRefusedWithoutReturnCode) {
  startServer();
  auto client = connectOnly(2);
  ASSERT_NE(client, nullptr);
  client->send(makeRequest("chat", {{"msg", "hi"}, {"return_code", "r1"}}));
  const std::optional<Command> reply = client->waitFor("error");
  expectReply(reply, 11, "send clientinit first");
  EXPECT_FALSE(reply->has("return_code"));
}

TEST_F(Dispatch, UnknownRequestIsNamedInTheReplyWithItsReturnCode) {
  startServer();
  auto user = signIn("Ann", 2);
  ASSERT_NE(user, nullptr);
  // Request names compare exactly.
  const std::optional<Command> reply = user->request(Command("Chat"));
  expectReply(reply, 11, "unknown command: Chat");
  // request generates codes of the form rc<n>, so the prefix shows the reply echoes the code this
  // client sent.
  EXPECT_TRUE(startsWith(reply->getString("return_code"), "rc"));
}

// The flooder sends 70 clientinits and then 61 unknown requests. Exactly 60 error replies and no
// welcome before kicked means the 61st metered request triggers the kick and no clientinit drew a
// reply or was counted.
TEST_F(Dispatch, UserIsKickedForFloodingOnThe61stRequestAndClientinitIsNotCounted) {
  startServer();
  auto admin = signIn("Admin", 2);
  ASSERT_NE(admin, nullptr);
  auto flooder = freshUser("Flooder", 3);
  ASSERT_NE(flooder, nullptr);

  // Repeated sign-ins after signing in are ignored and cost nothing.
  for (int i = 0; i < 70; ++i) flooder->send(makeRequest("clientinit", {{"name", "Again"}}));
  burst(*flooder, 61);

  const std::optional<Command> kicked = flooder->waitFor("kicked");
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->getString("reason"), "flooding");
  // Stream order: every reply the server sent precedes "kicked".
  EXPECT_EQ(queued(*flooder, "error").size(), 60u);
  EXPECT_TRUE(queued(*flooder, "welcome").empty());

  const std::optional<Command> left = admin->waitFor("userleft");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->getUint("clid"), flooder->clid());
  // The observer sees reason 2 with msg flooding; a disconnect request gives reason 0 in the test
  // below.
  EXPECT_EQ(left->getInt("reason"), 2);
  EXPECT_EQ(left->getString("msg"), "flooding");
}

// The administrator is the first client to sign in. After 150 unknown requests it must still be
// present, not leaving, and its floodLevel must still be 0.
TEST_F(Dispatch, AdministratorIsNeverMetered) {
  startServer();
  auto admin = freshUser("Admin", 2);
  ASSERT_NE(admin, nullptr);
  burst(*admin, 150);
  // pumpUntil pumps once and checks; the 5000 ms limit has no effect here.
  ASSERT_TRUE(admin->pumpUntil([&] { return queued(*admin, "error").size() == 150; }, 5000));
  sync(*admin);
  EXPECT_TRUE(queued(*admin, "kicked").empty());
  // The server lock is taken before reading the server's client table.
  const auto held = lock();
  const Client* record = server->clients().findClient(admin->clid());
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->leaving);
  EXPECT_EQ(record->floodLevel, 0.0);
}

TEST_F(Dispatch, DisconnectAnnouncesItsMessageOnOneLine) {
  startServer();
  auto observer = signIn("Watcher", 2);
  ASSERT_NE(observer, nullptr);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string announced;
  };
  // With no msg the default text is left, and a plain msg passes through unchanged. A msg
  // containing a newline arrives with only the newline removed, so it cannot begin a line of its
  // own.
  const std::vector<Case> cases = {
      {{}, "left"},
      {{{"msg", "see you"}}, "see you"},
      {{{"msg", "bye\n2024-01-01 00:00:00 [INFO] [server] forged"}},
       "bye2024-01-01 00:00:00 [INFO] [server] forged"},
  };
  // The observer holds host 2, so leavers start at 3 and each gets its own address.
  int lastByte = 3;
  for (const Case& c : cases) {
    auto leaver = signIn("Leaver" + std::to_string(lastByte), lastByte);
    ASSERT_NE(leaver, nullptr);
    ++lastByte;
    leaver->send(makeRequest("disconnect", c.fields));
    const std::optional<Command> left = observer->waitFor("userleft");
    ASSERT_TRUE(left.has_value()) << c.announced;
    EXPECT_EQ(left->getUint("clid"), leaver->clid());
    EXPECT_EQ(left->getInt("reason"), 0);
    EXPECT_EQ(left->getString("msg"), c.announced);
  }
}

// An empty text falls back to the code's own text, and unknown codes such as 99 and -1 get
// "unknown error". return_code appears only when one is given.
TEST(SendError, EmptyTextIsTheCodesTextAndReturnCodeOnlyWhenGiven) {
  ServerHarness harness;
  TestPeer& peer = harness.addPeer(2, 5000);
  Client* client = harness.connectSignedIn(peer, "Ann");
  ASSERT_NE(client, nullptr);
  struct Case {
    int32_t code;
    std::string text;
    std::string returnCode;
    std::string expectedText;
  };
  const std::vector<Case> cases = {
      {9, "", "", "that name is already taken"},
      {99, "", "x", "unknown error"},
      {-1, "", "", "unknown error"},
      {0, "", "r7", "ok"},
      {6, "only admins", "", "only admins"},
  };
  {
    // The replies are built under the lock but only delivered by the pump below.
    const auto lock = harness.server->lockForTest();
    for (const Case& c : cases)
      sendError(harness.server->clients(), *client, c.code, c.text, c.returnCode);
  }
  harness.pump();
  const std::vector<Command> replies = peer.named("error");
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    expectReply(replies[i], cases[i].code, cases[i].expectedText);
    // Both has and getString are checked, so the field must be absent, not merely empty, when no
    // return code was given.
    EXPECT_EQ(replies[i].has("return_code"), !cases[i].returnCode.empty());
    EXPECT_EQ(replies[i].getString("return_code"), cases[i].returnCode);
  }
  // The exact text form shows each space escaped as \s.
  EXPECT_EQ(replies[0].toText(), "error id=9 msg=that\\sname\\sis\\salready\\staken");
}

}  // namespace
}  // namespace sondaline::test
