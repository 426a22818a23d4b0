/*
 * Exercises the console's set command through the console fixture: a table of lines runs in order
 * against one store, and after each line the reply and the stored value for one key are compared.
 * Values are clamped, trimmed or cut, reserved keys are refused, and a refused line leaves
 * whatever an earlier case stored. Two further tests check that the server password is kept only
 * as a hash that verifies the typed text, and that a running server pushes only name, motd and
 * max_users changes to signed-in clients.
 */
#include "console/settings_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "crypto/password.h"
#include "tests/console/console_fixture.h"

namespace sondaline {
namespace {

using test::ConsoleTest;
using test::expectReply;

TEST_F(ConsoleTest, SetValidatesClampsAndStoresEachKnownSetting) {
  // Preset so the refused change below can be seen to leave the stored identity as it was.
  EXPECT_TRUE(store.setSetting("identity", "SDID1:kept"));
  const std::string base64Key = base64Encode(Bytes(32, 0xAB));
  // Pins the exact spelling, since the ticket_key cases below build near-miss variants from it.
  ASSERT_EQ(base64Key, "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=");
  // What the cases expect: max_users is clamped to 1 to 1000 and chat_history to at least 0; a
  // number followed by words or letters, as in '40 people' or '15min', keeps just the number; keys
  // match regardless of case; on/off settings take words such as OFF, yes or deny; name collapses
  // spaces, and a 500-character motd is cut to 400.
  const struct {
    std::string line;
    bool ok;
    std::string text;
    std::string key;
    std::string stored;
  } cases[] = {
      {"set max_users 0", true, "max_users is now 1", "max_users", "1"},
      {"set max_users 99999", true, "max_users is now 1000", "max_users", "1000"},
      {"set MAX_USERS 40 people", true, "max_users is now 40", "max_users", "40"},
      {"set chat_history -5", true, "chat_history is now 0", "chat_history", "0"},
      {"set chat_retention_days 7", true, "chat_retention_days is now 7", "chat_retention_days",
       "7"},
      {"set idle_kick_minutes 15min", true, "idle_kick_minutes is now 15", "idle_kick_minutes",
       "15"},
      {"set NAME My   Server", true, "name updated", "name", "My Server"},
      {"set motd " + std::string(500, 'm'), true, "motd updated", "motd", std::string(400, 'm')},
      {"set log_joins maybe", false, "expected on or off", "log_joins", "1"},
      {"set log_joins OFF", true, "log_joins is now off", "log_joins", "0"},
      {"set require_steam yes", true, "require_steam is now on", "require_steam", "1"},
      {"set auto_update deny", true, "auto_update is now off", "auto_update", "0"},
      {"set perm.speak off", false, "use 'perm set' to change permissions", "perm.speak", "1"},
      {"set PERM.chat 0", false, "use 'perm set' to change permissions", "perm.chat", "1"},
      {"set identity SDID1:mine", false, "the server identity cannot be changed", "identity",
       "SDID1:kept"},
      {"set colour red", false, "unknown setting 'colour'. Try config.", "colour", ""},
      {"set ticket_seen 1", false, "unknown setting 'ticket_seen'. Try config.", "ticket_seen", ""},
      {"set name", false, "usage: set <key> <value>   (see config for keys)", "name", "My Server"},
      {"set ticket_key " + base64Key, true, "ticket_key updated", "ticket_key", base64Key},
      {"set ticket_key " + base64Key.substr(1), false,
       "ticket_key takes 44 characters of base64 holding a 32-byte key, or -", "ticket_key",
       base64Key},
      // Same 32 bytes to the lenient decoder (the last character's spare bits are
      // dropped), but not the one spelling of a key.
      {"set ticket_key " + base64Key.substr(0, 42) + "t=", false,
       "ticket_key takes 44 characters of base64 holding a 32-byte key, or -", "ticket_key",
       base64Key},
      {"set ticket_key " + base64Key.substr(0, 43) + "*", false,
       "ticket_key takes 44 characters of base64 holding a 32-byte key, or -", "ticket_key",
       base64Key},
      {"set ticket_key " + std::string(44, 'A'), false,
       "ticket_key takes 44 characters of base64 holding a 32-byte key, or -", "ticket_key",
       base64Key},
      {"set ticket_key -", true, "ticket_key cleared, the built-in key applies", "ticket_key", ""},
      {"set update_url https://updates.example.org/sondaline", true, "update_url updated",
       "update_url", "https://updates.example.org/sondaline"},
      {"set update_url http://updates.example.org", false,
       "update_url must begin with https://, or be -", "update_url",
       "https://updates.example.org/sondaline"},
      {"set update_url https://", false, "update_url must begin with https://, or be -",
       "update_url", "https://updates.example.org/sondaline"},
      {"set update_url https://a.example b", false, "update_url must begin with https://, or be -",
       "update_url", "https://updates.example.org/sondaline"},
      {"set update_url -", true, "update_url cleared, the built-in one applies", "update_url", ""},
  };
  // The store is shared by all cases, so a refused line expects what was there before: log_joins
  // stays at its starting 1, ticket_key keeps the accepted key, update_url the accepted address.
  for (const auto& c : cases) {
    // Cut to 60 characters so the long motd and key lines keep the trace readable.
    SCOPED_TRACE(c.line.substr(0, 60));
    expectReply(run(c.line), c.ok, c.text);
    // Read with an empty default, so an expected '' means the key holds nothing, as for the
    // unknown keys and the cleared ones.
    EXPECT_EQ(store.getSetting(c.key, ""), c.stored);
  }
}

TEST_F(ConsoleTest, ServerPasswordIsStoredOnlyAsItsHash) {
  // The two spaces in 'open  sesame' collapse, so the hash verifies 'open sesame'.
  expectReply(run("set password open  sesame"), true, "server password set");
  const std::string hash = store.getSetting("password", "");
  EXPECT_EQ(hash.find("sesame"), std::string::npos);
  EXPECT_TRUE(verifyPassword(hash, "open sesame"));
  // config does not show the typed text either.
  EXPECT_EQ(run("config password").text.find("sesame"), std::string::npos);
  expectReply(run("set password -"), true, "server password cleared");
  // With 'x' as the default, an empty result means an empty value is stored.
  EXPECT_EQ(store.getSetting("password", "x"), "");
}

TEST_F(ConsoleTest, OnlyNameMotdAndMaxUsersArePushedToClients) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  // chat_history stays on the server: no notice reaches Ann.
  expectReply(run("set chat_history 5"), true, "chat_history is now 5");
  sync(*ann);
  EXPECT_TRUE(ann->notifications().empty());

  expectReply(run("set name Night Owls"), true, "name updated");
  const std::optional<Command> update = ann->waitFor("serverupdated");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->getString("server"), "Night Owls");
  // Each update carries all three values; motd and max_users are still their defaults here.
  EXPECT_EQ(update->getString("motd"), "Welcome to Sondaline.");
  EXPECT_EQ(update->getInt("max_users"), 32);
  // Clients receive the clamped value, not the typed 0.
  expectReply(run("set max_users 0"), true, "max_users is now 1");
  const std::optional<Command> limited = ann->waitFor("serverupdated");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->getInt("max_users"), 1);
}

}  // namespace
}  // namespace sondaline
