/*
 * Tests the joinchannel, createchannel, deletechannel and renamechannel requests against a harness
 * server. Each request is checked first for its reply code and text. It is then checked for the
 * stored record, the requester's channel and the notifications other clients received. Tests call
 * startServer first, except where a store setting must be in place before it. Ann, signed in as
 * client 2, is the one whose requests pass the rights checks. Reads of the store or client table
 * are made while holding lock().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/password.h"
#include "tests/server/harness_server.h"

namespace sondaline::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds nothing to HarnessServer; it gives these tests their own fixture name.
class ChannelRequests : public HarnessServer {};

// Collects the name field from each group of a channellist, in the order the server sent them.
std::vector<std::string> channelNames(const Command& list) {
  std::vector<std::string> names;
  for (size_t g = 0; g < list.groups().size(); ++g) names.push_back(list.getString("name", g));
  return names;
}

TEST_F(ChannelRequests, JoinIsRefusedWithItsCodeAndMovesNobody) {
  startServer();
  const int64_t vault = addChannel("Vault", 1, "sesame");
  auto admin = signIn("Ann", 2);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(admin && user);

  struct Case {
    Fields fields;
    int64_t code;
    std::string text;
  };
  // An unknown, non-numeric or missing cid gives 7. The requester's own channel gives 12 before
  // any password is looked at. A missing password gives 4, and so does one differing only in case.
  const std::vector<Case> cases = {
      {{{"cid", "999"}}, 7, "no such channel"},
      {{{"cid", "vault"}}, 7, "no such channel"},
      {{}, 7, "no such channel"},
      {{{"cid", std::to_string(lobby)}, {"password", "wrong"}}, 12, "you are already there"},
      {{{"cid", std::to_string(vault)}}, 4, "wrong channel password"},
      {{{"cid", std::to_string(vault)}, {"password", "Sesame"}}, 4, "wrong channel password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest("joinchannel", c.fields).toText());
    expectReply(user->request(makeRequest("joinchannel", c.fields)), c.code, c.text);
    // After each refusal the user is still in the lobby.
    EXPECT_EQ(channelOf(*user), lobby);
  }
  sync(*admin);
  // No refused join produced a usermoved for anyone else.
  EXPECT_TRUE(queued(*admin, "usermoved").empty());
}

TEST_F(ChannelRequests, JoinWithThePasswordAnnouncesTheMoveThenSendsHistoryThenReplies) {
  startServer();
  const int64_t vault = addChannel("Vault", 1, "sesame");
  {
    const auto held = lock();
    // A message is stored in Vault before anyone joins, so the history sent on joining has exactly
    // one entry.
    MessageRecord said;
    said.channel_id = vault;
    said.sender_name = "Zed";
    said.body = "inside";
    ASSERT_NE(store.addMessage(said), 0);
  }
  auto admin = signIn("Ann", 2);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(admin && user);

  expectReply(user->request(makeRequest("joinchannel",
                                        {{"cid", std::to_string(vault)}, {"password", "sesame"}})),
              0, "ok");
  EXPECT_EQ(channelOf(*user), vault);
  // The reply was taken out of the queue; what arrived before it stays, in order.
  ASSERT_EQ(queuedNames(*user), (std::vector<std::string>{"usermoved", "history"}));
  const Command moved = queued(*user, "usermoved").front();
  EXPECT_EQ(moved.getUint("clid"), user->clid());
  EXPECT_EQ(moved.getInt("cid"), vault);
  EXPECT_EQ(moved.getInt("from"), lobby);
  const Command history = queued(*user, "history").front();
  EXPECT_EQ(history.getInt("cid"), vault);
  // One stored message, so count is 1.
  ASSERT_EQ(history.getUint("count"), 1u);
  EXPECT_EQ(history.getString("msg", 1), "inside");

  sync(*admin);
  ASSERT_EQ(queued(*admin, "usermoved").size(), 1u);
  // The admin receives the same usermoved the user saw, field for field.
  EXPECT_EQ(queued(*admin, "usermoved").front(), moved);

  // Already there: 12 even with a wrong password. An admin needs no password.
  expectReply(user->request(makeRequest("joinchannel",
                                        {{"cid", std::to_string(vault)}, {"password", "nope"}})),
              12, "you are already there");
  expectReply(admin->request(makeRequest("joinchannel", {{"cid", std::to_string(vault)}})), 0,
              "ok");
  EXPECT_EQ(channelOf(*admin), vault);
}

TEST_F(ChannelRequests, FullChannelRefusesUsersButNotAdmins) {
  startServer();
  // Booth holds one member.
  const int64_t booth = addChannel("Booth", 1, "", 1);
  auto admin = signIn("Ann", 2);
  auto first = signIn("Bob", 3);
  auto second = signIn("Cat", 4);
  ASSERT_TRUE(admin && first && second);
  const Command join = makeRequest("joinchannel", {{"cid", std::to_string(booth)}});

  expectReply(first->request(join), 0, "ok");
  // The second user is refused with code 10 and stays in the lobby, while the admin joins past the
  // limit.
  expectReply(second->request(join), 10, "that channel is full");
  EXPECT_EQ(channelOf(*second), lobby);
  expectReply(admin->request(join), 0, "ok");
  EXPECT_EQ(channelOf(*admin), booth);
}

TEST_F(ChannelRequests, MoveClearsTalkingAndSendsNoHistoryWhenHistoryIsOff) {
  startServer();
  const int64_t side = addChannel("Side", 1);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(user);
  {
    const auto held = lock();
    // talking is set directly on the record, under lock(), so the move can be shown to clear it.
    server->clients().findClient(user->clid())->talking = true;
    // chat_history 0 turns history off, so only usermoved is queued.
    EXPECT_TRUE(store.setInt("chat_history", 0));
  }
  expectReply(user->request(makeRequest("joinchannel", {{"cid", std::to_string(side)}})), 0, "ok");
  EXPECT_EQ(queuedNames(*user), std::vector<std::string>{"usermoved"});
  const auto held = lock();
  EXPECT_FALSE(server->clients().findClient(user->clid())->talking);
}

TEST_F(ChannelRequests, CreateStoresCleanedAndClampedFields) {
  startServer();
  auto admin = signIn("Ann", 2);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(admin && user);

  const std::string letters40(40, 'x');
  // The topic is 149 characters and has a newline and a tab, to test both cutting and cleaning.
  const std::string longTopic = "line one\n\tline two " + std::string(130, 't');
  struct Case {
    HarnessClient* creator;
    Fields fields;
    std::string name;
    std::string topic;
    int64_t maxUsers;
    bool permanent;
  };
  // A user's max_users is clamped: 5000 becomes 1000 and -3 becomes 0. A user's permanent flag is
  // ignored. Names lose control characters and are cut to 32. Topics are cut to 120 but keep their
  // newline and tab. For an admin, an empty permanent value counts as on and "0" as off.
  const std::vector<Case> cases = {
      {user.get(),
       {{"name", "Chat Room"}, {"max_users", "5000"}, {"permanent", "1"}},
       "Chat Room",
       "",
       1000,
       false},
      {user.get(),
       {{"name", letters40}, {"max_users", "-3"}, {"topic", longTopic}},
       letters40.substr(0, 32),
       longTopic.substr(0, 120),
       0,
       false},
      {admin.get(),
       {{"name", "Ops\n\tDesk\x01"}, {"permanent", ""}, {"max_users", "12"}},
       "OpsDesk",
       "",
       12,
       true},
      {admin.get(), {{"name", "Spare"}, {"permanent", "0"}}, "Spare", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Syncing and then clearing leaves only this request's notifications to check.
    sync(*c.creator);
    c.creator->notifications().clear();
    expectReply(c.creator->request(makeRequest("createchannel", c.fields)), 0, "ok");
    // The creator receives the new list before channelcreated.
    ASSERT_EQ(queuedNames(*c.creator), (std::vector<std::string>{"channellist", "channelcreated"}));
    const int64_t id = queued(*c.creator, "channelcreated").front().getInt("cid");

    const auto held = lock();
    const Lookup<ChannelRecord> stored = store.findChannelById(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, c.name);
    EXPECT_EQ(stored->topic, c.topic);
    EXPECT_EQ(stored->max_users, c.maxUsers);
    EXPECT_EQ(stored->permanent, c.permanent);
    // No password field was sent, so the stored password is empty.
    EXPECT_EQ(stored->password, "");
    EXPECT_EQ(server->clients().findClient(c.creator->clid())->cid(), lobby);  // the creator stays
  }
  // Everybody learns the new list.
  sync(*admin);
  ASSERT_FALSE(queued(*admin, "channellist").empty());
}

TEST_F(ChannelRequests, CreatedChannelPasswordIsStoredHashedAndShownLocked) {
  startServer();
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(user);
  expectReply(user->request(makeRequest("createchannel", {{"name", "Den"}, {"password", "pw"}})), 0,
              "ok");
  // back() takes the latest list, the one sent after the create.
  const Command list = queued(*user, "channellist").back();
  const std::vector<std::string> names = channelNames(list);
  // find gives names.size() when Den is missing, which ASSERT_LT catches.
  const size_t at = std::find(names.begin(), names.end(), "Den") - names.begin();
  ASSERT_LT(at, names.size());
  // The locked field is read from the same group index as Den's name.
  EXPECT_EQ(list.getString("locked", at), "1");

  const auto held = lock();
  const Lookup<ChannelRecord> stored = store.findChannelByName("Den");
  ASSERT_TRUE(stored);
  // The stored value differs from the plaintext but verifies against it.
  EXPECT_NE(stored->password, "pw");
  EXPECT_TRUE(verifyPassword(stored->password, "pw"));
}

TEST_F(ChannelRequests, CreateRefusesEmptyAndTakenNames) {
  startServer();
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(user);
  struct Case {
    Fields fields;
    int64_t code;
    std::string text;
  };
  // Names are compared with existing ones regardless of case, so lobby and LOBBY are both taken. A
  // name left empty once control characters are removed counts as missing, code 11.
  const std::vector<Case> cases = {
      {{{"name", "lobby"}}, 9, "that name is already taken"},
      {{{"name", "LOBBY"}, {"topic", "x"}}, 9, "that name is already taken"},
      {{}, 11, "a channel needs a name"},
      {{{"name", "\x01\x02\x7f"}}, 11, "a channel needs a name"},
      {{{"name", "\n\t\n"}}, 11, "a channel needs a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest("createchannel", c.fields).toText());
    expectReply(user->request(makeRequest("createchannel", c.fields)), c.code, c.text);
  }
  // Refusals send no notifications, and the store still has only the Lobby.
  EXPECT_TRUE(user->notifications().empty());
  const auto held = lock();
  EXPECT_EQ((*store.listChannels()).size(), 1u);
}

TEST_F(ChannelRequests, ChannelRightsAreCheckedBeforeAnythingChanges) {
  // Written before startServer, so the setting is in place when the server starts.
  EXPECT_TRUE(store.setSetting("perm.createchannel", "0"));
  startServer();
  const int64_t side = addChannel("Side", 1);
  auto admin = signIn("Ann", 2);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(admin && user);
  const std::string sideId = std::to_string(side);

  expectReply(user->request(makeRequest("createchannel", {{"name", "Mine"}})), 6,
              "you may not create channels");
  expectReply(user->request(makeRequest("deletechannel", {{"cid", sideId}})), 6,
              "you may not delete channels");
  expectReply(user->request(makeRequest("renamechannel", {{"cid", sideId}, {"name", "Ours"}})), 6,
              "you may not rename channels");
  // The refused requests sent nothing, and the checks below show the store unchanged.
  EXPECT_TRUE(user->notifications().empty());
  {
    const auto held = lock();
    EXPECT_FALSE(store.findChannelByName("Mine"));
    ASSERT_TRUE(store.findChannelById(side));
    EXPECT_EQ(store.findChannelById(side)->name, "Side");
  }
  // The same requests pass for an administrator.
  expectReply(admin->request(makeRequest("createchannel", {{"name", "Mine"}})), 0, "ok");
  expectReply(admin->request(makeRequest("renamechannel", {{"cid", sideId}, {"name", "Ours"}})), 0,
              "ok");
  expectReply(admin->request(makeRequest("deletechannel", {{"cid", sideId}})), 0, "ok");
}

TEST_F(ChannelRequests, DeleteMovesEveryMemberToTheFirstOtherChannelAndDropsItsChat) {
  startServer();
  // Channel order is sort, then id: Lobby, Alpha, Doomed, Zeta.
  const int64_t doomed = addChannel("Doomed", 5);
  const int64_t alpha = addChannel("Alpha", 1);
  const int64_t zeta = addChannel("Zeta", 9);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  auto dan = signIn("Dan", 5);
  ASSERT_TRUE(ann && bob && cat && dan);
  // Dan moves to Zeta, so the delete moves only Ann, Bob and Cat.
  expectReply(dan->request(makeRequest("joinchannel", {{"cid", std::to_string(zeta)}})), 0, "ok");
  {
    const auto held = lock();
    // Messages go into the lobby, Alpha and server-wide; the delete must drop only the lobby's.
    for (const auto& [cid, body] : std::vector<std::pair<int64_t, std::string>>{
             {lobby, "lobby talk"}, {alpha, "alpha talk"}}) {
      MessageRecord said;
      said.channel_id = cid;
      said.body = body;
      ASSERT_NE(store.addMessage(said), 0);
    }
    MessageRecord everyone;
    everyone.scope = ScopeServer;
    everyone.body = "server talk";
    ASSERT_NE(store.addMessage(everyone), 0);
  }
  // Every client is synced and cleared, so the counts below cover only the delete.
  for (HarnessClient* client : {ann.get(), bob.get(), cat.get(), dan.get()}) {
    sync(*client);
    client->notifications().clear();
  }

  // Ann deletes the lobby, the channel she is in.
  expectReply(ann->request(makeRequest("deletechannel", {{"cid", std::to_string(lobby)}})), 0,
              "ok");

  for (HarnessClient* member : {ann.get(), bob.get(), cat.get()})
    EXPECT_EQ(channelOf(*member), alpha);
  EXPECT_EQ(channelOf(*dan), zeta);
  for (HarnessClient* client : {ann.get(), bob.get(), cat.get(), dan.get()}) {
    SCOPED_TRACE(client->clid());
    sync(*client);
    const std::vector<Command> moves = queued(*client, "usermoved");
    // Every client, Dan included, gets one usermoved per moved member: three, all from the lobby
    // to Alpha.
    ASSERT_EQ(moves.size(), 3u);
    std::vector<uint64_t> movedClids;
    for (const Command& move : moves) {
      EXPECT_EQ(move.getInt("cid"), alpha);
      EXPECT_EQ(move.getInt("from"), lobby);
      movedClids.push_back(move.getUint("clid"));
    }
    std::sort(movedClids.begin(), movedClids.end());
    std::vector<uint64_t> members = {ann->clid(), bob->clid(), cat->clid()};
    std::sort(members.begin(), members.end());
    EXPECT_EQ(movedClids, members);

    const std::vector<Command> histories = queued(*client, "history");
    // History goes only to the moved clients, for Alpha. Dan did not move and gets none.
    if (client == dan.get()) {
      EXPECT_TRUE(histories.empty());
    } else {
      ASSERT_EQ(histories.size(), 1u);
      EXPECT_EQ(histories.front().getInt("cid"), alpha);
      EXPECT_EQ(histories.front().getString("msg", 1), "alpha talk");
    }
    ASSERT_FALSE(queued(*client, "channellist").empty());
    // The latest list no longer has Lobby and is in sort order.
    EXPECT_EQ(channelNames(queued(*client, "channellist").back()),
              (std::vector<std::string>{"Alpha", "Doomed", "Zeta"}));
  }

  const auto held = lock();
  EXPECT_FALSE(store.findChannelById(lobby));
  // The lobby's chat is gone, Alpha's and the server-wide message remain, and Doomed is untouched.
  EXPECT_TRUE((*store.channelHistory(lobby, 100, 0)).empty());
  EXPECT_EQ((*store.channelHistory(alpha, 100, 0)).size(), 1u);
  EXPECT_EQ((*store.serverHistory(100, 0)).size(), 1u);
  EXPECT_TRUE(store.findChannelById(doomed));
}

TEST_F(ChannelRequests, DeleteRefusesUnknownAndLastChannel) {
  startServer();
  auto admin = signIn("Ann", 2);
  ASSERT_TRUE(admin);
  // An unknown cid gives 7, and deleting the only channel gives 6. Neither sends notifications.
  expectReply(admin->request(makeRequest("deletechannel", {{"cid", "4242"}})), 7,
              "no such channel");
  expectReply(admin->request(makeRequest("deletechannel", {{"cid", std::to_string(lobby)}})), 6,
              "the last channel cannot be deleted");
  EXPECT_TRUE(admin->notifications().empty());
  const auto held = lock();
  EXPECT_TRUE(store.findChannelById(lobby));
}

TEST_F(ChannelRequests, RenameChangesOnlyWhatItNames) {
  startServer();
  addChannel("Other", 1);
  auto admin = signIn("Ann", 2);
  auto user = signIn("Bob", 3);
  ASSERT_TRUE(admin && user);
  const std::string id = std::to_string(lobby);

  struct Case {
    Fields fields;
    int64_t code;
    std::string text;
    std::string name;  // stored afterwards
    std::string topic;
  };
  // The cases run in order on the same lobby, so each expected name and topic is what earlier
  // cases left. An empty or control-only name is malformed, 11. "oTHER" clashes with Other
  // regardless of case, 9. The lobby may take its own name in another case. Controls are stripped
  // from a new name, an empty topic clears it, and a request with neither field still answers ok.
  const std::vector<Case> cases = {
      {{{"cid", id}, {"topic", "welcome\nall"}}, 0, "ok", "Lobby", "welcome\nall"},
      {{{"cid", id}, {"name", ""}}, 11, "the request was malformed", "Lobby", "welcome\nall"},
      {{{"cid", id}, {"name", "\x01"}}, 11, "the request was malformed", "Lobby", "welcome\nall"},
      {{{"cid", id}, {"name", "oTHER"}}, 9, "that name is already taken", "Lobby", "welcome\nall"},
      {{{"cid", "999"}, {"name", "Gone"}}, 7, "no such channel", "Lobby", "welcome\nall"},
      {{{"cid", id}, {"name", "LOBBY"}}, 0, "ok", "LOBBY", "welcome\nall"},
      {{{"cid", id}, {"name", "Main\tHall\n"}, {"topic", ""}}, 0, "ok", "MainHall", ""},
      {{{"cid", id}}, 0, "ok", "MainHall", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(makeRequest("renamechannel", c.fields).toText());
    expectReply(admin->request(makeRequest("renamechannel", c.fields)), c.code, c.text);
    const auto held = lock();
    const Lookup<ChannelRecord> stored = store.findChannelById(lobby);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, c.name);
    EXPECT_EQ(stored->topic, c.topic);
  }
  // One list per successful rename reaches every signed-in client.
  sync(*user);
  const std::vector<Command> lists = queued(*user, "channellist");
  // Four of the eight cases succeed, so Bob receives four lists, the last showing MainHall.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists.back().getString("name"), "MainHall");
}

}  // namespace
}  // namespace sondaline::test
