// Sign-in against the real sondalined with its first-run settings, where a ticket is
// required; the ticket key is installed with --set ticket_key=...

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/chat_client.h"
#include "protocol/udp_socket.h"
#include "tests/e2e/server_process.h"
#include "tests/server/ticket_issuer.h"
#include "tests/support/temp_dir.h"

namespace sondaline::test {
namespace {

// The uid in a welcome is "steam:" followed by the id the ticket names.
constexpr char kAdminSteamId[] = "76561198000000042";
constexpr char kPlayerSteamId[] = "76561198000001234";

class TicketSignIn : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netStart());
    ASSERT_FALSE(temp.path().empty());
    // Only ticket_key is set, so require_steam keeps its first-run value; the server verifies
    // tickets against the public key of `issuer`.
    ASSERT_TRUE(server.start(temp.path() + "data/", {"ticket_key=" + issuer.publicKeyText()}))
        << server.failureText();
  }
  void TearDown() override { netStop(); }

  // Connects from 127.0.0.<lastByte> and sends "clientinit"; the "welcome" or "error".
  std::optional<Command> signIn(std::unique_ptr<ChatClient>& client, int lastByte,
                                const Command& init,
                                std::optional<Identity> identity = std::nullopt) {
    client = std::make_unique<ChatClient>(std::move(identity));
    if (!client->open("127.0.0." + std::to_string(lastByte))) return std::nullopt;
    if (!client->connect(server.endpoint()).ok) return std::nullopt;
    // Empty when the socket cannot be opened, the connect fails, or sign-in gets no answer;
    // otherwise the reply, either "welcome" or "error".
    return client->signIn(init, 5000);
  }

  static Command withTicket(const std::string& ticket) {
    // The clientinit name is "Ignored" because, as the first test checks, the welcome carries the
    // name from the ticket instead.
    return makeRequest("clientinit", {{"name", "Ignored"}, {"ticket", ticket}});
  }

  TempDir temp;
  TicketIssuer issuer;
  ServerProcess server;
};

TEST_F(TicketSignIn, TicketIsRequiredAndSignsInAsTheSteamUser) {
  std::unique_ptr<ChatClient> anonymous;
  const std::optional<Command> refused =
      signIn(anonymous, 2, makeRequest("clientinit", {{"name", "Anon"}}));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->name(), "error");
  // The tests expect these error ids: 6 for a missing ticket, 4 for a bad signature, 5 for a
  // banned user.
  EXPECT_EQ(refused->getInt("id"), 6);
  EXPECT_EQ(refused->getString("msg"),
            "this server requires Steam sign-in (server console: set require_steam off)");

  std::unique_ptr<ChatClient> admin;
  const std::optional<Command> welcome =
      signIn(admin, 3, withTicket(issuer.ticket(kAdminSteamId, "Ann Lee")));
  ASSERT_TRUE(welcome.has_value());
  ASSERT_EQ(welcome->name(), "welcome") << welcome->toText();
  EXPECT_EQ(welcome->getString("name"), "Ann Lee");
  EXPECT_EQ(welcome->getString("uid"), std::string("steam:") + kAdminSteamId);
  // The first user signed in on this fresh data directory is reported as an administrator.
  EXPECT_EQ(welcome->getString("admin"), "1");

  // A ticket signed by anyone but the configured issuer is refused.
  TicketIssuer stranger;
  std::unique_ptr<ChatClient> forger;
  // The stranger's ticket has a well-formed layout, but its signature does not match the
  // configured key.
  const std::optional<Command> forged =
      signIn(forger, 4, withTicket(stranger.ticket(kPlayerSteamId, "Mallory")));
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(forged->name(), "error");
  EXPECT_EQ(forged->getInt("id"), 4);
  EXPECT_EQ(forged->getString("msg"), "the ticket signature is invalid");
}

TEST_F(TicketSignIn, ConsoleBanFollowsTheSteamUserToANewIdentity) {
  std::unique_ptr<ChatClient> player;
  const std::optional<Command> welcome =
      signIn(player, 2, withTicket(issuer.ticket(kPlayerSteamId, "Player")));
  ASSERT_TRUE(welcome.has_value());
  ASSERT_EQ(welcome->name(), "welcome") << welcome->toText();

  // The console answer is compared whole, including the newline left after the prompt is removed;
  // "disconnected 1" counts the player's live session.
  EXPECT_EQ(server.command("ban Player griefing"),
            "ban #1 added for Player, permanent, disconnected 1\n");
  // The player must receive "banned" before the second attempt, so the ban is in force when the
  // new sign-in arrives.
  ASSERT_TRUE(player->waitFor("banned", 5000).has_value());

  // A fresh identity key passes the handshake; the ticket still names the banned user.
  std::unique_ptr<ChatClient> again;
  const std::optional<Command> refused =
      signIn(again, 3, withTicket(issuer.ticket(kPlayerSteamId, "Player")), Identity::generate());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->name(), "error");
  EXPECT_EQ(refused->getInt("id"), 5);
  EXPECT_EQ(refused->getString("msg"), "griefing");
}

}  // namespace
}  // namespace sondaline::test
