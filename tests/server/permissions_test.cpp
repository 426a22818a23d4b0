/*
 * Permission rights are tested in two layers. The first checks turning a permission set into its
 * text form and looking up an entry by name. The second signs clients in as stored users, changes
 * settings, admin flags and per-user overrides, then runs a refresh under the server lock. The
 * checks cover the resulting bits and what is sent: "yourperms" to the user and "userupdated" to
 * every peer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

// Bits 0 to 3 (0x0F) set, in table order: speak, chat, privatechat, createchannel, deletechannel,
// renamechannel.
constexpr char kDefaultText[] =
    "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=0,renamechannel=0";

TEST(PermissionText, ListsEveryEntryAndGrantsAdministratorsEverything) {
  struct Case {
    uint32_t perms;
    Role role;
    std::string expected;
  };
  // 0x30 sets only bits 4 and 5, deletechannel and renamechannel; an Admin gets every entry as 1
  // even with no bits set.
  const std::vector<Case> cases = {
      {0x0F, Role::User, kDefaultText},
      {0x30, Role::User,
       "speak=0,chat=0,privatechat=0,createchannel=0,deletechannel=1,renamechannel=1"},
      {0, Role::Admin,
       "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(permissionText(c.perms, c.role), c.expected);
}

TEST(FindPermission, MatchesNamesIgnoringCaseOnly) {
  ASSERT_TRUE(findPermission("Speak").has_value());
  EXPECT_EQ(findPermission("Speak")->bit, 0);
  ASSERT_TRUE(findPermission("RENAMECHANNEL").has_value());
  EXPECT_EQ(findPermission("RENAMECHANNEL")->bit, 5);
  EXPECT_FALSE(findPermission("talk").has_value());
  // A trailing space is not trimmed, so "speak " finds nothing.
  EXPECT_FALSE(findPermission("speak ").has_value());
  EXPECT_FALSE(findPermission("").has_value());
}

class Permissions : public HarnessTest {
 protected:
  // Signs a peer in as a recorded user, its rights resolved as a real sign-in does.
  Client* signIn(TestPeer& peer, const std::string& name, bool admin) {
    // connectSignedIn gives fixed rights; they are then replaced with those resolved from the
    // stored user row.
    Client* client = harness.connectSignedIn(peer, name);
    if (client == nullptr) return nullptr;
    const auto lock = server().lockForTest();
    const UserRecord user = harness.store.recordSignIn(client->uid, name, "127.0.0.1");
    EXPECT_TRUE(harness.store.setAdmin(user.id, admin));
    client->userId = user.id;
    const ResolvedPermissions resolved =
        resolvePermissions(server().store(), *harness.store.findUserById(user.id));
    client->perms = resolved.perms;
    client->role = resolved.role;
    return client;
  }
};

TEST_F(Permissions, DefaultsComeFromSettingsAndOverridesWin) {
  TestPeer& annPeer = harness.addPeer(2, 5000);
  TestPeer& bobPeer = harness.addPeer(3, 5000);
  Client* ann = signIn(annPeer, "Ann", true);
  Client* bob = signIn(bobPeer, "Bob", false);
  ASSERT_TRUE(ann && bob);
  EXPECT_EQ(bob->perms, 0x0Fu);  // the first-run defaults
  EXPECT_TRUE(ann->isAdmin());
  EXPECT_FALSE(bob->isAdmin());

  EXPECT_TRUE(harness.store.setSetting("perm.deletechannel", "1"));
  EXPECT_TRUE(harness.store.setSetting("perm.chat", "0"));
  EXPECT_TRUE(harness.store.setUserPerm(bob->userId, 4, false));
  EXPECT_TRUE(harness.store.setUserPerm(bob->userId, 1, true));
  // A bit that names no table entry is still honoured, reduced into the 32-bit set.
  EXPECT_TRUE(harness.store.setUserPerm(bob->userId, 40, true));
  // Defaults 0x0F with deletechannel on and chat off give 0b011101; Bob's overrides then clear bit
  // 4 and set bit 1.
  locked([](Server& s) { refreshAllPermissions(s.context()); });

  EXPECT_EQ(ann->perms, 0b011101u);  // speak, privatechat, createchannel, deletechannel
  // Bob: 0b011101, minus bit 4 is 0b001101, plus bit 1 is 0b001111; the override for bit 40 lands
  // on bit 8 (40 − 32), so 0b1'0000'1111.
  EXPECT_EQ(bob->perms, 0b1'0000'1111u);
  ASSERT_EQ(annPeer.named("yourperms").size(), 1u);
  EXPECT_EQ(annPeer.named("yourperms")[0].getString("perms"),
            "speak=1,chat=1,privatechat=1,createchannel=1,deletechannel=1,renamechannel=1");
  ASSERT_EQ(bobPeer.named("yourperms").size(), 1u);
  // Bit 8 is in no table entry, so Bob's text matches the plain default text.
  EXPECT_EQ(bobPeer.named("yourperms")[0].getString("perms"), kDefaultText);
  EXPECT_EQ(bobPeer.named("yourperms")[0].getString("admin"), "0");
}

TEST_F(Permissions, RefreshAfterAdminIsRemovedTellsTheUserAndEveryone) {
  TestPeer& annPeer = harness.addPeer(2, 5000);
  TestPeer& bobPeer = harness.addPeer(3, 5000);
  Client* ann = signIn(annPeer, "Ann", true);
  ASSERT_NE(signIn(bobPeer, "Bob", false), nullptr);
  ASSERT_NE(ann, nullptr);

  EXPECT_TRUE(harness.store.setSetting("perm.speak", "0"));
  // Refreshing Ann while she is still an administrator.
  locked([&](Server& s) { refreshPermissions(s.context(), *ann); });
  // Still an administrator: it may speak although the default forbids it.
  ASSERT_EQ(bobPeer.named("userupdated").size(), 1u);
  EXPECT_EQ(bobPeer.named("userupdated")[0].getString("admin"), "1");
  EXPECT_EQ(bobPeer.named("userupdated")[0].getString("can_speak"), "1");

  EXPECT_TRUE(harness.store.setAdmin(ann->userId, false));
  // Ann's admin flag is cleared, so the refresh now drops her to the default bits.
  locked([&](Server& s) { refreshPermissions(s.context(), *ann); });
  const std::vector<Command> yours = annPeer.named("yourperms");
  ASSERT_EQ(yours.size(), 2u);
  EXPECT_EQ(yours[1].getString("admin"), "0");
  EXPECT_EQ(yours[1].getString("perms"),
            "speak=0,chat=1,privatechat=1,createchannel=1,deletechannel=0,renamechannel=0");
  for (TestPeer* peer : {&annPeer, &bobPeer}) {
    const std::vector<Command> updates = peer->named("userupdated");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].getUint("clid"), ann->clid);
    EXPECT_EQ(updates[1].getString("admin"), "0");
    EXPECT_EQ(updates[1].getString("can_speak"), "0");
  }
}

TEST_F(Permissions, ClientWhoseRowIsGoneKeepsItsRightsAndHearsNothing) {
  TestPeer& annPeer = harness.addPeer(2, 5000);
  Client* ann = signIn(annPeer, "Ann", true);
  ASSERT_NE(ann, nullptr);
  // An id with no stored row, so the refresh finds no user to resolve.
  ann->userId = 999999;
  EXPECT_TRUE(harness.store.setSetting("perm.speak", "0"));
  locked([&](Server& s) { refreshAllPermissions(s.context()); });
  EXPECT_TRUE(ann->isAdmin());
  // Rights resolved at sign-in are kept unchanged.
  EXPECT_EQ(ann->perms, 0x0Fu);
  EXPECT_FALSE(annPeer.received("yourperms"));
  EXPECT_FALSE(annPeer.received("userupdated"));
}

}  // namespace
}  // namespace sondaline::test
