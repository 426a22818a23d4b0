// Users and permission overrides, channels, messages and bans.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "storage/store.h"
#include "tests/storage/store_fixture.h"

namespace sondaline {
namespace {

using testing_support::StoreTest;

// Reduces a page of messages to their ids in the order returned, so a whole page can be compared
// with one idRange.
std::vector<int64_t> idsOf(const std::vector<MessageRecord>& messages) {
  std::vector<int64_t> ids;
  for (const MessageRecord& m : messages) ids.push_back(m.id);
  return ids;
}

// Inclusive at both ends: idRange(151, 250) holds 100 ids, and first > last gives an empty list.
std::vector<int64_t> idRange(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// ---- Users ----

TEST_F(StoreTest, SignInCreatesAUserAndLaterSignInsRefreshOnlyNameTimeAndAddress) {
  // On an empty users table the first sign-in gets id 1, and both seen times come from the fixture
  // clock.
  const UserRecord created = store_.recordSignIn("uid-1", "Alice", "10.0.0.1");
  EXPECT_EQ(created.id, 1);
  EXPECT_FALSE(created.is_admin);
  EXPECT_EQ(created.first_seen, now_);
  EXPECT_EQ(created.last_seen, now_);
  const int64_t firstSeen = now_;

  // The flag is set before the second sign-in to show that recordSignIn keeps is_admin and
  // first_seen and updates only name, last_seen and last_ip.
  EXPECT_TRUE(store_.setAdmin(created.id, true));
  now_ += 60;
  const UserRecord again = store_.recordSignIn("uid-1", "Alicia", "10.0.0.2");
  const Lookup<UserRecord> stored = store_.findUserByUid("uid-1");
  ASSERT_TRUE(stored);
  // Both the returned record and a fresh read are checked, so the refresh must reach the file and
  // not only the returned value.
  for (const UserRecord& user : {again, *stored}) {
    EXPECT_EQ(user.id, created.id);
    EXPECT_EQ(user.uid, "uid-1");
    EXPECT_EQ(user.name, "Alicia");
    EXPECT_TRUE(user.is_admin);
    EXPECT_EQ(user.first_seen, firstSeen);
    EXPECT_EQ(user.last_seen, now_);
    EXPECT_EQ(user.last_ip, "10.0.0.2");
  }
  EXPECT_EQ(store_.findUserById(created.id)->name, "Alicia");
  // An id with no row gives a Lookup that is false but not failed; failed is kept for a query that
  // could not run.
  const Lookup<UserRecord> missing = store_.findUserById(99);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.failed());
  // Zero asks for the default limit; the repeat sign-in added no second row.
  EXPECT_EQ(store_.recentUsers(0).size(), 1u);
}

TEST_F(StoreTest, FindUserByNamePrefersExactMatchThenAUniquePrefix) {
  (void)store_.recordSignIn("u1", "Alice", "");
  (void)store_.recordSignIn("u2", "alicia", "");
  (void)store_.recordSignIn("u3", "Bob", "");
  (void)store_.recordSignIn("u4", "abc", "");
  (void)store_.recordSignIn("u5", "50%_off", "");
  struct Case {
    std::string query;
    std::string foundUid;  // empty: not found
  };
  // Names match ignoring case, and "_" and "%" are plain characters. A prefix shared by several
  // names, with no exact match, finds nobody.
  const std::vector<Case> cases = {
      {"ali", ""},      // two prefix matches
      {"alice", "u1"},  // exact, although "alicia" shares the prefix
      {"ALICI", "u2"},  // the only prefix match
      {"BOB", "u3"},   {"b", "u3"},
      {"a_c", ""},     // "_" is matched literally, not as a wildcard for "abc"
      {"%", ""},       // nor is "%" a wildcard for every name
      {"50%_", "u5"},  // both match themselves
      {"carol", ""},
  };
  for (const Case& c : cases) {
    const Lookup<UserRecord> user = store_.findUserByName(c.query);
    EXPECT_EQ(user ? user->uid : "", c.foundUid) << c.query;
  }
}

TEST_F(StoreTest, RecentUsersAreNewestFirstAndCappedAt200ByDefault) {
  // Each sign-in is one second later, so uid-204 is the newest and the cap of 200 leaves out uid-0
  // to uid-4.
  for (int i = 0; i < 205; ++i) {
    now_ = 1000 + i;
    (void)store_.recordSignIn("uid-" + std::to_string(i), "n", "");
  }
  const std::vector<UserRecord> all = store_.recentUsers(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().uid, "uid-204");
  EXPECT_EQ(all.back().uid, "uid-5");
  // A negative limit falls back to the same default of 200 as zero.
  EXPECT_EQ(store_.recentUsers(-3).size(), 200u);
  const std::vector<UserRecord> two = store_.recentUsers(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].uid, "uid-203");
}

TEST_F(StoreTest, AdminsAreListedMostRecentlySeenFirstAndUsersCounted) {
  EXPECT_TRUE(store_.listAdmins().empty());
  EXPECT_EQ(store_.countUsers(), 0);
  // The seen times are set out of sign-in order (Ann 100, Bob 300, Cid 200), so the admin list
  // must order by last_seen and not by id. Cid is no admin but is still counted.
  now_ = 100;
  const int64_t ann = store_.recordSignIn("u-ann", "Ann", "").id;
  now_ = 300;
  const int64_t bob = store_.recordSignIn("u-bob", "Bob", "").id;
  now_ = 200;
  (void)store_.recordSignIn("u-cid", "Cid", "");
  EXPECT_TRUE(store_.setAdmin(ann, true));
  EXPECT_TRUE(store_.setAdmin(bob, true));
  const std::vector<UserRecord> admins = store_.listAdmins();
  ASSERT_EQ(admins.size(), 2u);
  EXPECT_EQ(admins[0].uid, "u-bob");
  EXPECT_TRUE(admins[0].is_admin);
  EXPECT_EQ(admins[1].uid, "u-ann");
  EXPECT_EQ(store_.countUsers(), 3);
}

TEST_F(StoreTest, AdminFlagAndPermissionOverridesKeepOneRowEach) {
  const int64_t a = store_.recordSignIn("ua", "A", "").id;
  const int64_t b = store_.recordSignIn("ub", "B", "").id;
  EXPECT_EQ(store_.countAdmins(), 0);
  EXPECT_TRUE(store_.setAdmin(a, true));
  EXPECT_TRUE(store_.setAdmin(b, true));
  // Each call rewrites the one flag, so true, true and then false leave a single admin.
  EXPECT_TRUE(store_.setAdmin(b, false));
  EXPECT_TRUE(store_.setAdmin(42, true));  // unknown id: no change, not an error
  EXPECT_EQ(store_.countAdmins(), 1);

  // A second override for the same user and perm replaces the first, so perm 3 ends true in one
  // row; perm 0 is a valid key.
  EXPECT_TRUE(store_.setUserPerm(a, 3, false));
  EXPECT_TRUE(store_.setUserPerm(a, 3, true));
  EXPECT_TRUE(store_.setUserPerm(a, 0, false));
  EXPECT_TRUE(store_.setUserPerm(b, 4, true));
  EXPECT_EQ((*store_.userPerms(a)), (std::map<int, bool>{{0, false}, {3, true}}));
  EXPECT_TRUE(store_.clearUserPerm(a, 3));
  // Clearing an override that does not exist still returns true.
  EXPECT_TRUE(store_.clearUserPerm(a, 5));  // no such override: not an error
  EXPECT_EQ((*store_.userPerms(a)), (std::map<int, bool>{{0, false}}));
  EXPECT_EQ((*store_.userPerms(b)), (std::map<int, bool>{{4, true}}));
  // A user with no overrides, known or not, gets an empty map rather than a failure.
  EXPECT_TRUE((*store_.userPerms(77)).empty());
}

// ---- Channels ----

TEST_F(StoreTest, ChannelsListBySortThenIdAndKeepGivenOrCurrentCreationTime) {
  ChannelRecord games;
  games.name = "Games";
  games.created = 12345;
  // The seeded Lobby holds id 1, so the first new channel is 2; a nonzero created time is kept as
  // given.
  EXPECT_EQ(store_.createChannel(games), 2);
  ChannelRecord top;
  top.name = "Top";
  top.sort = -1;
  top.permanent = false;
  top.max_users = 8;
  top.password = "hash";
  EXPECT_EQ(store_.createChannel(top), 3);

  // Top's sort of -1 puts it before Lobby and Games, which tie at 0 and go by id. Top had no
  // created time, so it takes now_.
  const std::vector<ChannelRecord> channels = *store_.listChannels();
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0].name, "Top");
  EXPECT_EQ(channels[1].name, "Lobby");
  EXPECT_EQ(channels[2].name, "Games");
  EXPECT_EQ(channels[2].created, 12345);
  EXPECT_EQ(channels[0].created, now_);
  EXPECT_FALSE(channels[0].permanent);
  EXPECT_EQ(channels[0].max_users, 8);
  EXPECT_EQ(channels[0].password, "hash");
}

TEST_F(StoreTest, ChannelNamesAreUniqueByteForByteAndFoundIgnoringAsciiCase) {
  ChannelRecord channel;
  channel.name = "LOBBY";
  const int64_t upper = store_.createChannel(channel);
  // UNIQUE compares names byte for byte, so "LOBBY" can sit beside "Lobby". An exact repeat fails
  // the constraint, createChannel returns 0, and the error is logged.
  EXPECT_GT(upper, 0);  // differs only in case: allowed at this level
  channel.name = "Lobby";
  EXPECT_EQ(store_.createChannel(channel), 0);
  EXPECT_NE(logText().find("execute failed: constraint failed"), std::string::npos);

  channel.name = "\xc3\xa9t\xc3\xa9";  // "été"
  EXPECT_GT(store_.createChannel(channel), 0);
  // The search folds only ASCII case. "lobby" matches both rows and the lowest id, 1, wins. "É"
  // and "é" stay different, so only the lower-case spelling finds the row.
  EXPECT_EQ(store_.findChannelByName("lobby")->id, 1);          // first row wins
  EXPECT_FALSE(store_.findChannelByName("\xc3\x89T\xc3\x89"));  // "ÉTÉ"
  EXPECT_TRUE(store_.findChannelByName("\xc3\xa9T\xc3\xa9"));
  EXPECT_EQ(store_.findChannelById(upper)->name, "LOBBY");
  EXPECT_FALSE(store_.findChannelById(999));
}

TEST_F(StoreTest, UpdateAndDeleteReportWhetherARowChanged) {
  ChannelRecord lobby = *store_.findChannelById(1);
  lobby.name = "Hall";
  lobby.topic = "New topic";
  lobby.sort = 4;
  // created is passed to the update but not stored; the row keeps its time from the first open.
  lobby.created = 1;  // never changed by an update
  ASSERT_TRUE(store_.updateChannel(lobby));
  const ChannelRecord stored = *store_.findChannelById(1);
  EXPECT_EQ(stored.name, "Hall");
  EXPECT_EQ(stored.topic, "New topic");
  EXPECT_EQ(stored.sort, 4);
  EXPECT_EQ(stored.created, now_);

  // Delete and update return true only when a row changed, so a second delete or an update of the
  // gone row gives false.
  EXPECT_TRUE(store_.deleteChannel(1));
  EXPECT_FALSE(store_.deleteChannel(1));
  EXPECT_FALSE(store_.updateChannel(lobby));
  EXPECT_TRUE((*store_.listChannels()).empty());
}

// ---- Messages ----

TEST_F(StoreTest, ChannelHistoryPagesBackwardsOldestFirst) {
  // Ids run 1 to 250 because the table is fresh and ids follow insert order.
  for (int i = 1; i <= 250; ++i) {
    MessageRecord message;
    message.scope = ScopeChannel;
    message.channel_id = 7;
    message.body = "m" + std::to_string(i);
    ASSERT_EQ(store_.addMessage(message), i);
  }
  // Each page holds the newest ids below the before id, returned oldest first. Before 0 starts at
  // the newest (151..250), before 151 gives 51..150, and before 51 gives the last 50.
  EXPECT_EQ(idsOf(*store_.channelHistory(7, 100, 0)), idRange(151, 250));
  EXPECT_EQ(idsOf(*store_.channelHistory(7, 100, 151)), idRange(51, 150));
  EXPECT_EQ(idsOf(*store_.channelHistory(7, 100, 51)), idRange(1, 50));
  EXPECT_TRUE((*store_.channelHistory(7, 100, 1)).empty());
  // A limit of 0 and a negative before both fall back to the defaults, which give the same first
  // page.
  EXPECT_EQ(idsOf(*store_.channelHistory(7, 0, -5)), idRange(151, 250));  // defaults
  // Limit 3 before id 10 takes ids 9, 8 and 7 and returns them as 7..9.
  EXPECT_EQ(idsOf(*store_.channelHistory(7, 3, 10)), idRange(7, 9));
  EXPECT_TRUE((*store_.channelHistory(8, 100, 0)).empty());
}

TEST_F(StoreTest, MessagesStayInTheirScopeAndConversation) {
  const std::string ab = conversationKey("ua", "ub");
  // The uids are passed in swapped order here, yet the key still names the pair of ua and uc.
  const std::string ac = conversationKey("uc", "ua");
  auto add = [this](int32_t scope, int64_t channel, const std::string& conversation) {
    MessageRecord message;
    message.scope = scope;
    message.channel_id = channel;
    message.conversation = conversation;
    message.sender_uid = "ua";
    message.sender_name = "A";
    message.target_uid = conversation.empty() ? "" : "ub";
    message.body = "hello";
    message.created = 500;
    return store_.addMessage(message);
  };
  // One message in each scope and conversation; each history query must return only its own.
  const int64_t channelMessage = add(ScopeChannel, 1, "");
  const int64_t serverMessage = add(ScopeServer, 0, "");
  const int64_t privateAb = add(ScopePrivate, 0, ab);
  const int64_t privateAc = add(ScopePrivate, 0, ac);

  EXPECT_EQ(idsOf(*store_.serverHistory(0, 0)), std::vector<int64_t>{serverMessage});
  EXPECT_EQ(idsOf(*store_.privateHistory(ab, 10, 0)), std::vector<int64_t>{privateAb});
  EXPECT_EQ(idsOf(*store_.privateHistory(ac, 10, 0)), std::vector<int64_t>{privateAc});
  EXPECT_EQ(idsOf(*store_.channelHistory(1, 10, 0)), std::vector<int64_t>{channelMessage});

  const MessageRecord read = (*store_.privateHistory(ab, 10, 0)).at(0);
  EXPECT_EQ(read.scope, ScopePrivate);
  EXPECT_EQ(read.conversation, ab);
  EXPECT_EQ(read.sender_uid, "ua");
  EXPECT_EQ(read.sender_name, "A");
  EXPECT_EQ(read.target_uid, "ub");
  EXPECT_EQ(read.body, "hello");
  EXPECT_EQ(read.created, 500);

  // Only channel 1's message goes, leaving the server message and both private ones, so the count
  // falls from 4 to 3.
  EXPECT_TRUE(store_.deleteChannelMessages(1));
  EXPECT_TRUE((*store_.channelHistory(1, 10, 0)).empty());
  EXPECT_EQ(store_.countMessages(), 3);
}

TEST_F(StoreTest, PurgeDeletesOnlyMessagesOlderThanTheRetention) {
  const int64_t day = 86400;
  // The ages are 0, one day, one day plus a second, and ten days. With one day of retention, only
  // messages created before now_ - 86400 go, so the one exactly a day old stays.
  for (int64_t age : {int64_t{0}, day, day + 1, 10 * day}) {
    MessageRecord message;
    message.scope = ScopeServer;
    message.body = std::to_string(age);
    message.created = now_ - age;
    ASSERT_GT(store_.addMessage(message), 0);
  }
  // Zero and negative retention keep everything, and so does INT64_MAX days. All three return
  // true.
  EXPECT_TRUE(store_.purgeMessages(0));
  EXPECT_TRUE(store_.purgeMessages(-1));
  EXPECT_TRUE(store_.purgeMessages(INT64_MAX));  // would overflow into a future cutoff
  EXPECT_EQ(store_.countMessages(), 4);

  EXPECT_TRUE(store_.purgeMessages(1));
  std::vector<std::string> left;
  // Pages are ordered by id, which here is insert order, so "0" comes before the day-old message.
  for (const MessageRecord& m : (*store_.serverHistory(10, 0))) left.push_back(m.body);
  EXPECT_EQ(left, (std::vector<std::string>{"0", std::to_string(day)}));
}

TEST_F(StoreTest, NewMessageWithoutTimeGetsTheCurrentTime) {
  MessageRecord message;
  message.body = "now";
  message.id = 99;  // ignored
  // The given id is not used: the table assigns 1, and a created time of 0 becomes now_.
  const int64_t id = store_.addMessage(message);
  EXPECT_EQ(id, 1);
  // A default MessageRecord is found by channelHistory for channel 0.
  EXPECT_EQ((*store_.channelHistory(0, 1, 0)).at(0).created, now_);
}

// ---- Bans ----

TEST_F(StoreTest, BansListInIdOrderAndExpireOnlyWhenTimedAndEnded) {
  BanRecord permanent;
  permanent.uid = "U";
  permanent.name = "Mallory";
  permanent.reason = "spam";
  BanRecord timed;
  timed.ip = "10.0.0.1";
  timed.until = now_ + 60;
  timed.created = 111;
  const int64_t permanentId = store_.addBan(permanent);
  // permanent has neither until nor created; timed matches by address only and carries its own
  // created time.
  const int64_t timedId = store_.addBan(timed);
  ASSERT_GT(timedId, permanentId);

  std::vector<BanRecord> bans = *store_.listBans();
  ASSERT_EQ(bans.size(), 2u);
  EXPECT_EQ(bans[0].id, permanentId);
  EXPECT_EQ(bans[0].created, now_);  // 0 on insert means now
  EXPECT_EQ(bans[0].name, "Mallory");
  EXPECT_EQ(bans[0].reason, "spam");
  EXPECT_EQ(bans[1].created, 111);
  EXPECT_EQ(bans[1].until, now_ + 60);

  // At now_ + 59 the timed ban still holds, so expireBans keeps it. One second later it no longer
  // applies, even before expireBans removes the row.
  now_ += 59;
  EXPECT_TRUE(store_.expireBans());
  EXPECT_EQ((*store_.listBans()).size(), 2u);
  EXPECT_TRUE(firstApplicableBan((*store_.listBans()), "X", "10.0.0.1", now_).has_value());
  now_ += 1;
  EXPECT_FALSE(firstApplicableBan((*store_.listBans()), "X", "10.0.0.1", now_).has_value());
  EXPECT_TRUE(store_.expireBans());
  bans = *store_.listBans();
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].id, permanentId);

  // A permanent ban is never expired, however far the clock moves.
  now_ += 1'000'000'000;
  EXPECT_TRUE(store_.expireBans());
  EXPECT_EQ((*store_.listBans()).size(), 1u);
  EXPECT_TRUE(store_.removeBan(permanentId));
  // removeBan returns true only when a row was removed, so a second removal or an unknown id gives
  // false.
  EXPECT_FALSE(store_.removeBan(permanentId));
  EXPECT_FALSE(store_.removeBan(12345));
}

}  // namespace
}  // namespace sondaline
