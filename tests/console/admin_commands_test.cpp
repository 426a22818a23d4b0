/*
 * Runs the console's admin and perm commands through the ConsoleTest fixture against a live server
 * and signed-in ChatClients. Each test checks both the reply and what every client is sent. The
 * tests cover adding and removing administrators, finding users by exact name, uid or id, listing
 * admins and permission defaults, changing a default for everyone, and per-user overrides.
 * expectReply compares the success flag and the exact text, so the reply wording is itself under
 * test.
 */
#include "console/admin_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

// The permission string a non-admin receives under the built-in defaults, where the last two
// rights are off.
const std::string kDefaultPerms =
    "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=0,renamechannel=0";
// Every right on, which an administrator is always sent whatever the defaults or overrides.
const std::string kAllPerms =
    "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=1";

class AdminCommands : public ConsoleTest {
 protected:
  // Ann signs in first and so is an administrator; Bob is an ordinary user.
  void signInBoth() {
    startServer();
    ann = signIn("Ann", 2);
    bob = signIn("Bob", 3);
    ASSERT_TRUE(ann && bob);
  }
  // Position of the first queued command named `name`; the queue size when none.
  static size_t positionOf(ChatClient& client, const std::string& name) {
    const std::vector<std::string> names = queuedNames(client);
    // find returns end when the name is absent, so the difference equals the queue size and sorts
    // after any real position.
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  }

  std::unique_ptr<ChatClient> ann;
  std::unique_ptr<ChatClient> bob;
};

TEST_F(AdminCommands, AddingAnAdminRefreshesTheClientBeforeTellingIt) {
  signInBoth();
  // Name lookup ignores case, so "bob" reaches the user stored as Bob.
  expectReply(run("admin add bob"), true, "Bob (" + bob->uid() + ") is now an admin");
  const std::optional<Command> notice = bob->waitFor("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->getString("msg"), "You are now an admin.");
  // Exactly one yourperms arrives, carrying admin=1 and every right.
  const std::vector<Command> perms = queued(*bob, "yourperms");
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].getString("admin"), "1");
  EXPECT_EQ(perms[0].getString("perms"), kAllPerms);
  EXPECT_TRUE(userOf(*bob).is_admin);
  // Everyone learns the new flag.
  const std::optional<Command> updated = ann->waitFor("userupdated");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->getString("name"), "Bob");
  EXPECT_EQ(updated->getString("admin"), "1");

  bob->notifications().clear();
  // Adding a user who is already an admin succeeds with a different message and sends the client
  // nothing; this is checked after sync has flushed pending traffic.
  expectReply(run("admin add Bob"), true, "Bob (" + bob->uid() + ") is already an admin");
  sync(*bob);
  EXPECT_TRUE(bob->notifications().empty()) << queuedNames(*bob).front();

  expectReply(run("admin remove bob"), true, "Bob (" + bob->uid() + ") is no longer an admin");
  ASSERT_TRUE(bob->waitFor("notice"));
  const std::vector<Command> revoked = queued(*bob, "yourperms");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].getString("admin"), "0");
  EXPECT_EQ(revoked[0].getString("perms"), kDefaultPerms);
  EXPECT_FALSE(userOf(*bob).is_admin);
  // "rm" is accepted as an alias of remove, and removing a non-admin still counts as success.
  expectReply(run("admin rm bob"), true, "Bob (" + bob->uid() + ") is not an admin");
}

// These users are stored directly without connecting, so lookup searches the store rather than
// only connected clients.
TEST_F(AdminCommands, AdminUsageAndLookupFailures) {
  (void)store.recordSignIn("uid-bobby", "Bobby", "");
  (void)store.recordSignIn("uid-bobo", "Bobo", "");
  const std::string usage = "usage: admin list | admin add <user> | admin remove <user>";
  const struct {
    const char* line;
    std::string text;
  } cases[] = {
      {"admin", usage},
      {"admin add", "usage: admin add <user>"},
      {"admin FROB", "usage: admin frob <user>"},
      {"admin foo bobby", usage},     // the user exists: the sub-command is wrong
      {"admin delete bobby", usage},  // not an alias of remove
      {"admin foo nobody", "no user matching 'nobody'"},
      {"admin add bob", "no user matching 'bob'"},    // names start with it: never a prefix
      {"admin add bobb", "no user matching 'bobb'"},  // the only name starting with it
  };
  // User lookup runs before the sub-command is checked, so an unknown user is reported first. An
  // existing user with a bad sub-command gets the general usage, and a lone unknown sub-command is
  // echoed in lower case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expectReply(run(c.line), false, c.text);
  }
  // None of the refused commands may have made anyone an admin.
  EXPECT_EQ(store.countAdmins(), 0);
}

// An attacker signs in under the name of an offline user, or a name that only starts
// like it: rights go to no one but the user named exactly, and a name shared by two
// identities is refused with both uids.
TEST_F(AdminCommands, RightsGoOnlyToTheUserNamedExactly) {
  const UserRecord alice = store.recordSignIn("uid-alice", "Alice", "");
  startServer();
  // This name only starts like the stored one, and a prefix must never match it.
  auto squatter = signIn("alice_", 2);
  ASSERT_TRUE(squatter);
  {
    // A look-alike of the exact name as well, stored the way an older server let it in.
    const auto held = lock();
    (void)store.recordSignIn("uid-mallory", "ALICE", "");
  }
  // The look-alike's expected id is two past the first record's, because the squatter's sign-in
  // took the id in between.
  const std::string candidates =
      "'; name one by uid:\n"
      "  uid-alice  Alice  (id " +
      std::to_string(alice.id) +
      ")\n"
      "  uid-mallory  ALICE  (id " +
      std::to_string(alice.id + 2) + ")";
  // Case-insensitive exact matching makes the two spellings collide, so all three commands are
  // refused with both candidates instead of picking one.
  for (const auto& [line, typed] :
       std::vector<std::pair<std::string, std::string>>{{"admin add alice", "alice"},
                                                        {"perm user Alice chat off", "Alice"},
                                                        {"perm show ALICE", "ALICE"}}) {
    SCOPED_TRACE(line);
    expectReply(run(line), false, "several users match '" + typed + candidates);
  }
  expectReply(run("admin add ali"), false, "no user matching 'ali'");
  // A uid names exactly one identity and so settles the clash.
  expectReply(run("admin add uid-alice"), true, "Alice (uid-alice) is now an admin");
  EXPECT_FALSE(userOf(*squatter).is_admin);
  // The squatter's own exact name still reaches the squatter, by name or by id.
  expectReply(run("perm user ALICE_ chat off"), true,
              "chat is now off for alice_ (" + squatter->uid() + ")");
  // A purely numeric argument is taken as a user id.
  expectReply(run("admin add " + std::to_string(userOf(*squatter).id)), true,
              "alice_ (" + squatter->uid() + ") is now an admin");
  {
    const auto held = lock();
    // Two admins now exist, the one named by uid and the squatter, while the look-alike gained
    // nothing.
    EXPECT_EQ(store.countAdmins(), 2);
    EXPECT_TRUE(store.findUserByUid("uid-alice")->is_admin);
    EXPECT_FALSE(store.findUserByUid("uid-mallory")->is_admin);
  }
}

// Signing in no longer makes an admin after the first user, so removing the last one
// says how to make another.
TEST_F(AdminCommands, RemovingTheLastAdminSaysHowToAddOne) {
  // Removing the last administrator still succeeds, and the reply adds how to create a new one.
  signInBoth();
  expectReply(run("admin add bob"), true, "Bob (" + bob->uid() + ") is now an admin");
  expectReply(run("admin remove ann"), true, "Ann (" + ann->uid() + ") is no longer an admin");
  expectReply(run("admin remove bob"), true,
              "Bob (" + bob->uid() +
                  ") is no longer an admin\n"
                  "there are no admins now; make one with: admin add <user>");
}

TEST_F(AdminCommands, AdminListShowsOnlyAdministrators) {
  expectReply(run("admin list"), true, "there are no admins");
  // storeNow gives the two sign-ins different times, and the expected listing puts the later one
  // first; the user never made admin is left out.
  storeNow = 100;
  const UserRecord ann = store.recordSignIn("uid-ann", "Ann", "");
  storeNow = 200;
  const UserRecord bob = store.recordSignIn("uid-bob", "Bob", "");
  (void)store.recordSignIn("uid-carl", "Carl", "");
  EXPECT_TRUE(store.setAdmin(ann.id, true));
  EXPECT_TRUE(store.setAdmin(bob.id, true));
  expectReply(run("admin LIST"), true, "  2  Bob  (uid-bob)\n  1  Ann  (uid-ann)\n");
}

TEST_F(AdminCommands, PermListShowsTheServerDefaults) {
  const std::string table =
      "  permission      default  description\n"
      "  speak           on       Transmit voice\n"
      "  chat            on       Post in channel and server chat\n"
      "  privatechat     on       Send private messages\n"
      "  createchannel   on       Create channels\n"
      "  deletechannel   off      Delete channels\n"
      "  renamechannel   off      Rename channels\n"
      "\n"
      "Admins always have everything, plus kick and ban.";
  expectReply(run("perm list"), true, table);
  // "yes" counts as on and the permission name ignores case; the default is stored under the
  // setting "perm.deletechannel" with value "1".
  expectReply(run("perm set DeleteChannel yes"), true, "default for deletechannel is now on");
  EXPECT_EQ(store.getSetting("perm.deletechannel", ""), "1");
  std::string changed = table;
  // Only that one row changes, and "perms" is accepted as the command name too.
  changed.replace(changed.find("off      Delete"), 3, "on ");
  expectReply(run("perms list"), true, changed);
}

TEST_F(AdminCommands, PermSetChangesTheDefaultForEveryConnectedClient) {
  signInBoth();
  // Changing a default pushes a fresh yourperms to every connected client.
  expectReply(run("perm set SPEAK off"), true, "default for speak is now off");
  EXPECT_EQ(store.getSetting("perm.speak", ""), "0");
  const std::optional<Command> bobPerms = bob->waitFor("yourperms");
  ASSERT_TRUE(bobPerms);
  EXPECT_EQ(bobPerms->getString("perms"),
            "speak=0,chat=1,privatechat=1,createchannel=1,deletechannel=0,renamechannel=0");
  const std::optional<Command> annPerms = ann->waitFor("yourperms");
  ASSERT_TRUE(annPerms);
  EXPECT_EQ(annPerms->getString("perms"), kAllPerms);  // administrators keep everything
  // who lists each client's name, channel and address, and flags a user who has lost speak.
  EXPECT_TRUE(run("who").text.find("  Bob  in Lobby  127.0.0.3  ") != std::string::npos);
  EXPECT_TRUE(run("who").text.find("cannot speak\n") != std::string::npos);

  expectReply(run("perm set speak maybe"), false, "expected on or off");
  expectReply(run("perm set talk on"), false, "no permission called 'talk'. Try perm list.");
  expectReply(run("perm set speak"), false, "usage: perm set <perm> <on|off>");
  // None of the refused forms may change the stored default.
  EXPECT_EQ(store.getSetting("perm.speak", ""), "0");
}

TEST_F(AdminCommands, PermUserOverridesOnePersonAndTellsThem) {
  signInBoth();
  // "allow" counts as on; an override sends that user a notice and exactly one yourperms.
  expectReply(run("perm user bob DeleteChannel allow"), true,
              "deletechannel is now on for Bob (" + bob->uid() + ")");
  const std::optional<Command> notice = bob->waitFor("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->getString("msg"), "An admin has granted your deletechannel permission.");
  std::vector<Command> perms = queued(*bob, "yourperms");
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].getString("perms"),
            "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=0");
  // The refreshed permissions are queued before the notice, so the client already holds its new
  // rights when it reads the message.
  EXPECT_LT(positionOf(*bob, "yourperms"), positionOf(*bob, "notice"));

  bob->notifications().clear();
  expectReply(run("perm user bob chat deny"), true, "chat is now off for Bob (" + bob->uid() + ")");
  ASSERT_TRUE(bob->waitFor("notice"));

  bob->notifications().clear();
  // "Reset" in any case removes the override; the user gets a new yourperms but no notice.
  expectReply(run("perm user bob chat Reset"), true,
              "chat for Bob (" + bob->uid() + ") follows the server default again");
  const std::optional<Command> reset = bob->waitFor("yourperms");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->getString("perms"),
            "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=0");
  sync(*bob);
  EXPECT_TRUE(queued(*bob, "notice").empty());
  // Clearing an override that is not there still answers the same way.
  expectReply(run("perm user bob chat clear"), true,
              "chat for Bob (" + bob->uid() + ") follows the server default again");

  const struct {
    const char* line;
    std::string text;
  } refusals[] = {
      {"perm user bob chat", "usage: perm user <user> <perm> <on|off|clear>"},
      {"perm user zed chat on", "no user matching 'zed'"},
      {"perm user bob talk on", "no permission called 'talk'. Try perm list."},
      {"perm user bob chat maybe", "expected on, off or clear"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.line);
    expectReply(run(c.line), false, c.text);
  }
  // Overrides are keyed by position in perm list, so deletechannel is 4. The chat override is
  // gone, and the refused commands added nothing.
  EXPECT_EQ((*store.userPerms(userOf(*bob).id)), (std::map<int, bool>{{4, true}}));
}

TEST_F(AdminCommands, PermShowNamesWhereEachRightComesFrom) {
  const UserRecord admin = store.recordSignIn("uid-ann", "Ann", "");
  const UserRecord user = store.recordSignIn("uid-bob", "Bob", "");
  EXPECT_TRUE(store.setAdmin(admin.id, true));
  EXPECT_TRUE(store.setUserPerm(admin.id, 0, false));  // ignored for an administrator
  EXPECT_TRUE(store.setUserPerm(user.id, 0, false));
  // Position 5 is renamechannel, switched on for this user while its default is off.
  EXPECT_TRUE(store.setUserPerm(user.id, 5, true));
  EXPECT_TRUE(store.setSetting("perm.chat", "0"));

  // For an administrator every right shows as on with the source admin, whatever the overrides
  // say.
  expectReply(run("perm show ann"), true,
              "Ann [admin]\n"
              "  speak         on    (admin)\n"
              "  chat          on    (admin)\n"
              "  privatechat   on    (admin)\n"
              "  createchannel on    (admin)\n"
              "  deletechannel on    (admin)\n"
              "  renamechannel on    (admin)\n");
  // A user id works as well as a name. Each row shows the effective value and whether it comes
  // from the user's override or the server default, so chat follows the changed default to off.
  expectReply(run("perm show " + std::to_string(user.id)), true,
              "Bob\n"
              "  speak         off   (set for this user)\n"
              "  chat          off   (server default)\n"
              "  privatechat   on    (server default)\n"
              "  createchannel on    (server default)\n"
              "  deletechannel off   (server default)\n"
              "  renamechannel on    (set for this user)\n");
  expectReply(run("perm show"), false, "usage: perm show <user>");
  expectReply(run("perm show zed"), false, "no user matching 'zed'");
  // perm on its own, or with an unknown sub-command, gets the general usage.
  expectReply(run("perm"), false, "usage: perm list | set | user | show");
  expectReply(run("perm frob"), false, "usage: perm list | set | user | show");
}

}  // namespace
}  // namespace sondaline
