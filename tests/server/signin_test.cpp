/*
 * Drives the server's sign-in handshake end to end through the HarnessServer fixture: each test
 * writes settings into the store, starts the server, connects clients with connectOnly, sends a
 * clientinit request and checks the reply and the messages queued on that client and on others.
 * The SignIn fixture adds a clientinit helper and a check that a refused client is being ended. It
 * also holds a TicketIssuer whose public key goes into the store, so tests can mint tickets the
 * server accepts. Store changes made after startServer are done while holding lock(), so they do
 * not run alongside the server's own work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/text.h"
#include "crypto/identity.h"
#include "crypto/password.h"
#include "storage/database.h"
#include "tests/server/harness_server.h"
#include "tests/server/ticket_issuer.h"

namespace sondaline::test {
namespace {

// A 17-digit id; the ticket tests derive a 16-digit id from it to get "no valid steam id", and its
// last four digits, 1234, make the fallback name "Player1234".
constexpr char kSteamId[] = "76561198000001234";
constexpr char kOtherSteamId[] = "76561198000005678";
// The exact text expected with code 6 when require_steam is on and the client sends no ticket.
constexpr char kSteamRequired[] =
    "this server requires Steam sign-in (server console: set require_steam off)";

// Collects the keys of one group in the command's own order, so comparing with a vector checks
// both which fields are present and their order; the group must exist because it is read with
// at().
std::vector<std::string> keysOf(const Command& command, size_t group = 0) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : command.groups().at(group)) keys.push_back(key);
  return keys;
}

// The expected field order of each userlist group and of userjoined, shared so both checks stay in
// step.
std::vector<std::string> userFieldKeys() {
  return {"clid",      "name",           "cid",  "uid",     "admin",
          "mic_muted", "speakers_muted", "away", "talking", "can_speak"};
}

class SignIn : public HarnessServer {
 protected:
  // Wraps the fields into a "clientinit" request and returns whatever signIn hands back, which is
  // either the welcome or the refusal reply.
  std::optional<Command> clientInit(
      HarnessClient& client, const std::vector<std::pair<std::string, std::string>>& fields) {
    return client.signIn(makeRequest("clientinit", fields));
  }

  // Refused before signing in: the server is ending the client (leaving or already reaped).
  bool isDeparting(const HarnessClient& client) {
    // Looks the client up in the server's table under the harness lock. A record already removed
    // counts as departing, and so does one flagged leaving that never joined; a signed-in client
    // on its way out gives false.
    const auto held = lock();
    const Client* record = server->clients().findClient(client.clid());
    return record == nullptr || (record->leaving && !record->joined);
  }

  // Called before startServer in every test that uses it, so the server starts with the issuer's
  // key and with Steam sign-in required.
  void useTicketKey() {
    EXPECT_TRUE(store.setSetting("ticket_key", issuer.publicKeyText()));
    EXPECT_TRUE(store.setSetting("require_steam", "1"));
  }

  // One key pair per fixture instance, so each test's tickets are signed with a key of its own.
  TicketIssuer issuer;
};

TEST_F(SignIn, FirstUserIsAdministratorAndEveryMessageCarriesItsFieldsInOrder) {
  startServer();
  auto alice = connectOnly(2);
  ASSERT_NE(alice, nullptr);
  const std::optional<Command> aliceWelcome = clientInit(*alice, {{"name", "Alice"}});
  ASSERT_TRUE(aliceWelcome && aliceWelcome->name() == "welcome");
  // The welcome's fields are compared in exact order, not just by presence.
  EXPECT_EQ(keysOf(*aliceWelcome),
            (std::vector<std::string>{"clid", "name", "uid", "server", "motd", "admin", "perms",
                                      "cid", "max_users"}));
  EXPECT_EQ(aliceWelcome->getUint("clid"), alice->clid());
  EXPECT_EQ(aliceWelcome->getString("uid"), alice->uid());
  EXPECT_EQ(aliceWelcome->getString("server"), "Sondaline Server");
  EXPECT_EQ(aliceWelcome->getString("motd"), "Welcome to Sondaline.");
  EXPECT_EQ(aliceWelcome->getString("admin"), "1");
  EXPECT_EQ(aliceWelcome->getString("perms"),
            "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=1");
  EXPECT_EQ(aliceWelcome->getInt("cid"), lobby);
  EXPECT_EQ(aliceWelcome->getInt("max_users"), 32);

  auto bob = connectOnly(3);
  ASSERT_NE(bob, nullptr);
  // mic_muted is sent with an empty value; the userjoined check below shows it arrives as "1".
  const std::optional<Command> bobWelcome = clientInit(*bob, {{"name", "Bob"}, {"mic_muted", ""}});
  ASSERT_TRUE(bobWelcome && bobWelcome->name() == "welcome");
  EXPECT_EQ(bobWelcome->getString("admin"), "0");
  EXPECT_EQ(bobWelcome->getString("perms"),
            "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=0,renamechannel=0");

  // After the welcome: the channel list, the user list, then server and channel history.
  ASSERT_TRUE(bob->pumpUntil([&] { return queued(*bob, "history").size() == 2; }, 3000));
  EXPECT_EQ(queuedNames(*bob),
            (std::vector<std::string>{"channellist", "userlist", "history", "history"}));
  const std::vector<Command> histories = queued(*bob, "history");
  // The server-wide history (scope 3) comes before the channel history (scope 2), and only the
  // latter names a cid.
  EXPECT_EQ(histories[0].getInt("scope"), 3);
  EXPECT_EQ(histories[1].getInt("scope"), 2);
  EXPECT_EQ(histories[1].getInt("cid"), lobby);

  const Command channels = queued(*bob, "channellist").front();
  EXPECT_EQ(keysOf(channels), (std::vector<std::string>{"cid", "name", "topic", "locked",
                                                        "max_users", "users", "permanent"}));
  EXPECT_EQ(channels.getInt("cid"), lobby);
  // Two users, because Alice and Bob both land in the lobby.
  EXPECT_EQ(channels.getInt("users"), 2);

  const Command users = queued(*bob, "userlist").front();
  ASSERT_EQ(users.groups().size(), 2u);
  for (size_t group = 0; group < 2; ++group) EXPECT_EQ(keysOf(users, group), userFieldKeys());
  // The userlist does not fix the order of its groups, so the names are sorted before comparing.
  std::vector<std::string> listed = {users.getString("name", 0), users.getString("name", 1)};
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Alice", "Bob"}));

  const std::optional<Command> joined = alice->waitFor("userjoined");
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(keysOf(*joined), userFieldKeys());
  EXPECT_EQ(joined->getUint("clid"), bob->clid());
  EXPECT_EQ(joined->getString("name"), "Bob");
  EXPECT_EQ(joined->getString("uid"), bob->uid());
  EXPECT_EQ(joined->getString("admin"), "0");
  EXPECT_EQ(joined->getString("mic_muted"), "1");
  EXPECT_EQ(joined->getString("speakers_muted"), "0");
  EXPECT_EQ(joined->getString("can_speak"), "1");
  // The newcomer is not told about its own arrival.
  sync(*bob);
  // sync first flushes Bob's traffic, so an empty queue means nothing was sent rather than not yet
  // received.
  EXPECT_TRUE(queued(*bob, "userjoined").empty());
}

TEST_F(SignIn, NamesAreCleanedToOneLineAndMadeUniqueIgnoringCase) {
  // Set before startServer, so the server reads it when it starts.
  EXPECT_TRUE(store.setInt("chat_history", 0));
  startServer();
  // 23 ASCII bytes, then a two-byte character across the 24-byte limit.
  const std::string longName = std::string(23, 'n') + "\xc3\xa9" + std::string(15, 'x');
  // Each name is requested while the earlier clients are still connected. "bob" clashes with "Bob"
  // ignoring case and gets 1; "BOB" clashes with both and gets 2. "Dee" loses its control bytes.
  // The long name keeps its 23 ASCII bytes, because the two-byte character would end at byte 25,
  // and everything after it is dropped too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bob", "Bob"},
      {"bob", "bob1"},
      {"BOB", "BOB2"},
      {"Ca\nr\tl\r", "Carl"},  // a name never forges a second line in listings or the log
      {"\x01"
       "Dee\x7f",
       "Dee"},
      {longName, std::string(23, 'n')},
  };
  // The clients are kept alive so earlier names stay taken while later ones sign in.
  std::vector<std::unique_ptr<HarnessClient>> clients;
  int lastByte = 2;
  for (const auto& [requested, expected] : cases) {
    auto client = connectOnly(lastByte++);
    ASSERT_NE(client, nullptr);
    const std::optional<Command> welcome = clientInit(*client, {{"name", requested}});
    ASSERT_TRUE(welcome && welcome->name() == "welcome") << requested;
    EXPECT_EQ(welcome->getString("name"), expected);
    clients.push_back(std::move(client));
  }
}

// Hidden characters are removed before the unique-name rule looks, and the rule counts
// stored users of other identities: a second "Alice" is not made while she is offline.
TEST_F(SignIn, NobodyTakesTheNameOfAnOfflineUserEvenWithHiddenCharacters) {
  EXPECT_TRUE(store.setInt("chat_history", 0));
  // Her fingerprint is stored as Alice's identity before the server starts, so she is a known user
  // who is offline; the same key is used again below to come back as her.
  const Identity aliceKey = Identity::generate();
  (void)store.recordSignIn(identityFingerprint(aliceKey.publicKey), "Alice", "");
  startServer();
  // "A<zero-width space>lice" becomes "Alice", which clashes with the stored name and gets 2; the
  // next one becomes "Alice" again and gets 3. The reversed name loses its direction marks and
  // clashes with nobody, and the lone C1 byte and the byte order mark are dropped from "Bob".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice", "alice1"},
      {"A\xe2\x80\x8blice", "Alice2"},  // zero-width space
      {"Al\xc2\x9b"
       "ice\xe2\x80\x8d",
       "Alice3"},  // C1 CSI, zero-width joiner
      {"\xe2\x80\xae"
       "ecilA\xe2\x81\xa9",
       "ecilA"},  // right-to-left override, isolate
      {"Bo\x9b"
       "b\xef\xbb\xbf",
       "Bob"},  // a lone C1 byte, byte order mark
  };
  std::vector<std::unique_ptr<HarnessClient>> clients;
  int lastByte = 2;
  for (const auto& [requested, expected] : cases) {
    SCOPED_TRACE(expected);
    auto client = connectOnly(lastByte++);
    ASSERT_NE(client, nullptr);
    const std::optional<Command> welcome = clientInit(*client, {{"name", requested}});
    ASSERT_TRUE(welcome && welcome->name() == "welcome");
    EXPECT_EQ(welcome->getString("name"), expected);
    clients.push_back(std::move(client));
  }
  // Her own stored name does not count against her.
  auto alice = connectOnly(lastByte, aliceKey);
  ASSERT_NE(alice, nullptr);
  const std::optional<Command> welcome = clientInit(*alice, {{"name", "ALICE"}});
  ASSERT_TRUE(welcome && welcome->name() == "welcome");
  EXPECT_EQ(welcome->getString("name"), "ALICE");
}

TEST_F(SignIn, EachRefusalRepliesWithItsCodeAndEndsTheClient) {
  startServer();
  // Signed in before any refusal, so it can show afterwards that nobody was announced.
  auto observer = signIn("Watcher", 2);
  ASSERT_NE(observer, nullptr);
  const std::string passwordHash = hashPassword("sesame");
  ASSERT_FALSE(passwordHash.empty());

  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<std::string, std::string>> fields;
    int64_t code;
    std::string text;
  };
  // Settings are never reset between cases, so each case inherits the earlier ones. "short name"
  // turns require_steam back off; "no password" stores a hash that is still in force for "wrong
  // password"; "bad ticket" clears the password so that only the ticket can fail. The control-byte
  // name is stripped down to "E", which is too short.
  const std::vector<Case> cases = {
      {"no ticket", {{"require_steam", "1"}}, {{"name", "Eve"}}, 6, kSteamRequired},
      {"short name", {{"require_steam", "0"}}, {{"name", "E"}}, 11, "your name is too short"},
      {"name of control bytes",
       {},
       {{"name",
         "\x01"
         "E\x02\r"}},
       11,
       "your name is too short"},
      {"no password", {{"password", passwordHash}}, {{"name", "Eve"}}, 4, "wrong server password"},
      {"wrong password", {}, {{"name", "Eve"}, {"password", "open"}}, 4, "wrong server password"},
      {"bad ticket",
       {{"password", ""}},
       {{"name", "Eve"}, {"ticket", "nodot"}},
       4,
       "malformed ticket"},
  };
  // Starts at 10 so no case collides with the observer's 2.
  int lastByte = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      const auto held = lock();
      // Written under the lock because the server is already running.
      for (const auto& [key, value] : c.settings) store.setSetting(key, value);
    }
    auto client = connectOnly(lastByte++);
    ASSERT_NE(client, nullptr);
    const std::optional<Command> reply = clientInit(*client, c.fields);
    expectReply(reply, c.code, c.text);
    // The refusal carries no return_code field.
    EXPECT_FALSE(reply->has("return_code"));
    EXPECT_TRUE(isDeparting(*client));
  }
  // Refused before signing in, they left silently: the others heard of nobody.
  sync(*observer);
  EXPECT_TRUE(queued(*observer, "userjoined").empty());
  EXPECT_TRUE(queued(*observer, "userleft").empty());

  // The right password gets in.
  {
    const auto held = lock();
    // The stored hash is set again because "bad ticket" cleared it; the client then sends the
    // plain password, which is checked against this hash.
    EXPECT_TRUE(store.setSetting("password", passwordHash));
  }
  auto member = connectOnly(lastByte++);
  ASSERT_NE(member, nullptr);
  const std::optional<Command> welcome =
      clientInit(*member, {{"name", "Eve"}, {"password", "sesame"}});
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->name(), "welcome");
}

TEST_F(SignIn, WithoutChannelsTheSignedInClientIsKickedAndTheOthersAreTold) {
  startServer();
  auto observer = signIn("Watcher", 2);
  ASSERT_NE(observer, nullptr);
  auto late = connectOnly(3);
  ASSERT_NE(late, nullptr);
  {
    const auto held = lock();
    // Done after the observer is in but before Late sends clientinit, so Late's sign-in finds no
    // channel to place it in.
    ASSERT_TRUE(store.deleteChannel(lobby));
  }
  expectReply(clientInit(*late, {{"name", "Late"}}), 1, "the server has no channels");
  const std::optional<Command> kicked = late->waitFor("kicked");
  ASSERT_TRUE(kicked.has_value());
  EXPECT_EQ(kicked->getString("reason"), "no channels");
  // Unlike the refusals in the previous test, this client was signed in far enough that the others
  // get a userleft with reason 2 and the kick text.
  const std::optional<Command> left = observer->waitFor("userleft");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->getUint("clid"), late->clid());
  EXPECT_EQ(left->getInt("reason"), 2);
  EXPECT_EQ(left->getString("msg"), "no channels");
}

TEST_F(SignIn, ValidTicketSignsInAsTheSteamUserUnderTheTicketsName) {
  useTicketKey();
  startServer();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann Lee", "Ann Lee"},
      {"Ann\nLee", "AnnLee"},
      {"Z", "Player1234"},  // too short: "Player" and the last four digits of the id
  };
  int lastByte = 2;
  // The "Requested" name in every case is ignored: the name comes from the ticket, and it is
  // cleaned the same way as a typed name.
  for (const auto& [ticketName, expected] : cases) {
    SCOPED_TRACE(ticketName);
    auto client = connectOnly(lastByte++);
    ASSERT_NE(client, nullptr);
    const std::optional<Command> welcome = clientInit(
        *client, {{"name", "Requested"}, {"ticket", issuer.ticket(kSteamId, ticketName)}});
    ASSERT_TRUE(welcome.has_value());
    ASSERT_EQ(welcome->name(), "welcome") << welcome->toText();
    EXPECT_EQ(welcome->getString("name"), expected);
    EXPECT_EQ(welcome->getString("uid"), std::string("steam:") + kSteamId);
    // Disconnecting frees the Steam id before the next case signs in with the same one.
    client->disconnect();
  }
  const auto held = lock();
  // The stored name is the one from the last case, so each sign-in overwrote it.
  const Lookup<UserRecord> user = store.findUserByUid(std::string("steam:") + kSteamId);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "Player1234");
}

TEST_F(SignIn, EachTicketFailureReachesTheClientWithItsText) {
  useTicketKey();
  startServer();
  // The iat values below are relative to the harness's wall clock.
  const int64_t now = harness.wallClock;
  // Builds the ticket text by hand so each field can be made wrong on its own; word is the command
  // name, which the server expects to be "ticket".
  const auto payload = [](std::string_view word, std::string_view steamid, std::string_view name,
                          int64_t iat) {
    return formatText("%.*s steamid=%.*s name=%.*s iat=%lld", static_cast<int>(word.size()),
                      word.data(), static_cast<int>(steamid.size()), steamid.data(),
                      static_cast<int>(name.size()), name.data(), static_cast<long long>(iat));
  };
  std::string tampered = issuer.sign(payload("ticket", kSteamId, "Ann", now));
  // Changes one character of the encoded payload, always to a different letter, so the payload no
  // longer matches its signature.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';

  // Each case differs from a good ticket in one way: no dot, a bad signature, the command name
  // "tickets", a 16-digit id, an empty name, an iat one hour ahead, or an iat 91 days old.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ticket-without-dot", "malformed ticket"},
      {tampered, "the ticket signature is invalid"},
      {issuer.sign(payload("tickets", kSteamId, "Ann", now)), "unexpected ticket payload"},
      {issuer.sign(payload("ticket", "7656119800000123", "Ann", now)),
       "the ticket carries no valid steam id"},
      {issuer.sign(payload("ticket", kSteamId, "", now)), "the ticket carries no name"},
      {issuer.sign(payload("ticket", kSteamId, "Ann", now + 3600)),
       "the ticket is from the future"},
      {issuer.sign(payload("ticket", kSteamId, "Ann", now - 91LL * 86400)),
       "the ticket has expired, sign in again"},
  };
  int lastByte = 2;
  for (const auto& [ticket, text] : cases) {
    SCOPED_TRACE(text);
    auto client = connectOnly(lastByte++);
    ASSERT_NE(client, nullptr);
    // Every ticket failure uses code 4, the same code as a wrong password.
    expectReply(clientInit(*client, {{"name", "Ann"}, {"ticket", ticket}}), 4, text);
    EXPECT_TRUE(isDeparting(*client));
  }
}

TEST_F(SignIn, BannedSteamUserIsRefusedAgainEvenWithANewIdentity) {
  useTicketKey();
  startServer();
  auto admin = connectOnly(2);
  ASSERT_NE(admin, nullptr);
  // Signing in first makes this client the administrator, which the ban request below needs.
  ASSERT_EQ(clientInit(*admin, {{"ticket", issuer.ticket(kOtherSteamId, "Admin")}})->name(),
            "welcome");
  // Kept so the banned player can come back with the same identity as well as a new one.
  const Identity firstKey = Identity::generate();
  auto player = connectOnly(3, firstKey);
  ASSERT_NE(player, nullptr);
  ASSERT_EQ(clientInit(*player, {{"ticket", issuer.ticket(kSteamId, "Player")}})->name(),
            "welcome");

  const std::optional<Command> banned = admin->request(
      makeRequest("ban", {{"clid", std::to_string(player->clid())}, {"reason", "cheating"}}));
  expectReply(banned, 0, "ok");
  ASSERT_TRUE(player->waitFor("banned").has_value());

  // The ban names "steam:" + id only, so the handshake lets both identities through;
  // the ticket is what gives the user away.
  for (const std::optional<Identity>& key :
       {std::optional<Identity>(firstKey), std::optional<Identity>(Identity::generate())}) {
    // Each attempt is destroyed at the end of its loop turn, so both use the same connectOnly
    // argument.
    auto again = connectOnly(4, key);
    ASSERT_NE(again, nullptr);
    // Code 5 with the ban's stored reason as its text.
    expectReply(clientInit(*again, {{"ticket", issuer.ticket(kSteamId, "Player")}}), 5, "cheating");
    EXPECT_TRUE(isDeparting(*again));
  }

  // A ban without a reason gives the standard text.
  {
    const auto held = lock();
    // Only the uid is set, so the ban has no reason; a nonzero result from addBan is taken as
    // success.
    BanRecord ban;
    ban.uid = "steam:76561198000009999";
    ASSERT_NE(store.addBan(ban), 0);
  }
  auto other = connectOnly(5);
  ASSERT_NE(other, nullptr);
  // This id never signed in before, so the ban is matched by uid from the ticket alone.
  expectReply(clientInit(*other, {{"ticket", issuer.ticket("76561198000009999", "Other")}}), 5,
              "you are banned from this server");
}

// After the operator took the flag from every admin, neither a newcomer nor the first
// user coming back is made one by signing in.
TEST_F(SignIn, OnlyTheFirstUserEverIsMadeAdministrator) {
  startServer();
  const Identity annKey = Identity::generate();
  auto ann = connectOnly(2, annKey);
  ASSERT_NE(ann, nullptr);
  const std::optional<Command> first = clientInit(*ann, {{"name", "Ann"}});
  ASSERT_TRUE(first && first->name() == "welcome");
  EXPECT_EQ(first->getString("admin"), "1");
  {
    const auto held = lock();
    // The flag is cleared directly in the store, which leaves no administrator at all.
    ASSERT_TRUE(store.setAdmin(store.findUserByUid(ann->uid())->id, false));
    ASSERT_EQ(store.countAdmins(), 0);
  }
  // Drops the first connection before reconnecting with the same key.
  ann.reset();

  // Still the only user row, but not a new one.
  auto annAgain = connectOnly(4, annKey);
  ASSERT_NE(annAgain, nullptr);
  const std::optional<Command> returning = clientInit(*annAgain, {{"name", "Ann"}});
  ASSERT_TRUE(returning && returning->name() == "welcome");
  EXPECT_EQ(returning->getString("admin"), "0");

  auto mallory = connectOnly(3);
  ASSERT_NE(mallory, nullptr);
  const std::optional<Command> newcomer = clientInit(*mallory, {{"name", "Mallory"}});
  ASSERT_TRUE(newcomer && newcomer->name() == "welcome");
  EXPECT_EQ(newcomer->getString("admin"), "0");
  const auto held = lock();
  EXPECT_EQ(store.countAdmins(), 0);
}

// Without the users table neither the unique-name rule nor the first-admin rule can be
// decided: the sign-in is refused rather than let in unchecked or as an administrator.
TEST_F(SignIn, UserThatCannotBeReadOrRecordedIsRefused) {
  startServer();
  {
    // A users table that has gone away fails every read and write, so the store also
    // counts no administrators.
    const auto held = lock();
    // A second handle on the server's own database file; dropping the table there is seen by the
    // server's connection too.
    Database second;
    ASSERT_TRUE(second.open(harness.dir.path() + "sondaline.db"));
    ASSERT_TRUE(second.exec("DROP TABLE users"));
  }
  auto client = connectOnly(2);
  ASSERT_NE(client, nullptr);
  // Code 1 with the generic text, followed by the client being ended.
  expectReply(clientInit(*client, {{"name", "Mallory"}}), 1, "that did not work");
  EXPECT_TRUE(isDeparting(*client));
}

}  // namespace
}  // namespace sondaline::test
