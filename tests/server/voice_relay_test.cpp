/*
 * Checks how the server relays voice datagrams between clients and announces who is talking, using
 * HarnessServer clients and, in the last test, a ServerHarness with raw peers. Showing that voice
 * did not arrive needs a point after which it would have arrived, so settle sends a server-wide
 * chat line from the speaker and waits for it at the listener. relayed builds the bytes a listener
 * should get, and talkingUpdates reads the talking flags out of queued userupdated messages.
 * Settings and channels are set up before startServer, as in the sign-in tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/server/harness_server.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

class VoiceRelay : public HarnessServer {
 protected:
  // What a listener should receive: the header, the speaker's clid big-endian, the rest.
  static Bytes relayed(uint16_t clid, const Bytes& sent) {
    // Copies the datagram and puts the clid after its first two bytes; clid 0x0102 with {0x11,
    // 0x22, 0x33} gives {0x11, 0x22, 0x01, 0x02, 0x33}. The input needs at least two bytes.
    Bytes out(sent.begin(), sent.end());
    const std::array<uint8_t, 2> id = {static_cast<uint8_t>(clid >> 8), static_cast<uint8_t>(clid)};
    out.insert(out.begin() + 2, id.begin(), id.end());
    return out;
  }

  // Marks everything `speaker` sent so far as handled by the server and relayed to
  // `listener`: the server handles one peer's datagrams in order and the listener's
  // socket delivers in order, so once this server-wide chat line arrives, any voice
  // sent before it has arrived too.
  static void settle(HarnessClient& speaker, HarnessClient& listener, int& marker) {
    // The counter belongs to the caller and grows with each call, so every settle waits for a text
    // of its own and an earlier marker cannot satisfy it.
    const std::string text = "marker " + std::to_string(++marker);
    speaker.send(makeRequest("chat", {{"scope", "3"}, {"msg", text}}));
    ASSERT_TRUE(listener.pumpUntil(
        [&] {
          for (const Command& line : queued(listener, "chat")) {
            if (line.getString("msg") == text) return true;
          }
          return false;
        },
        3000));
  }

  // The "talking" values of the "userupdated" about `clid`, oldest first.
  static std::vector<std::string> talkingUpdates(HarnessClient& listener, uint16_t clid) {
    std::vector<std::string> talking;
    // Updates about other users are queued too, so only those for clid are kept.
    for (const Command& update : queued(listener, "userupdated")) {
      if (update.getUint("clid") == clid) talking.push_back(update.getString("talking"));
    }
    return talking;
  }

  // True once at least count voice packets have arrived within the limit of 3000.
  static bool waitForVoice(HarnessClient& client, size_t count) {
    return client.pumpUntil([&] { return client.voice().size() >= count; }, 3000);
  }
};

TEST_F(VoiceRelay, VoiceReachesOnlyTheOtherMembersOfTheSpeakersChannel) {
  const int64_t other = addChannel("Other", 1);
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  // Cat moves to the other channel, so only Bob remains with Ann in the lobby.
  expectReply(cat->request(makeRequest("joinchannel", {{"cid", std::to_string(other)}})), 0, "ok");

  const Bytes first = {0x11, 0x22, 0x33, 0xA1, 0xA2};
  const Bytes second = {0x44, 0x55, 0x66, 0xB1};
  ann->sendVoice(PacketType::Voice, first);
  ann->sendVoice(PacketType::VoiceAlt, second);
  ASSERT_TRUE(waitForVoice(*bob, 2));
  // Each packet keeps its type, Voice or VoiceAlt, and its order.
  EXPECT_EQ(bob->voice()[0].type, PacketType::Voice);
  EXPECT_EQ(bob->voice()[0].payload, relayed(ann->clid(), first));
  EXPECT_EQ(bob->voice()[1].type, PacketType::VoiceAlt);
  EXPECT_EQ(bob->voice()[1].payload, relayed(ann->clid(), second));

  int marker = 0;
  settle(*ann, *cat, marker);
  // Settling against Ann herself shows a speaker is not sent its own voice.
  settle(*ann, *ann, marker);
  EXPECT_TRUE(cat->voice().empty());
  EXPECT_TRUE(ann->voice().empty());
}

// Moves in both directions, a listener in its departure grace (its connection still
// open) and one still signing in: each speaker reaches exactly its channel's members.
TEST_F(VoiceRelay, VoiceReachesExactlyTheCurrentMembersOfTheSpeakersChannel) {
  const int64_t red = addChannel("Red", 1);
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  auto dan = signIn("Dan", 5);
  auto eve = signIn("Eve", 6);
  auto fay = signIn("Fay", 7);
  auto gus = connectOnly(8);
  ASSERT_TRUE(ann && bob && cat && dan && eve && fay && gus);
  const auto join = [](HarnessClient& client, int64_t cid) {
    expectReply(client.request(makeRequest("joinchannel", {{"cid", std::to_string(cid)}})), 0,
                "ok");
  };
  // After these moves the lobby holds Ann, Bob and Eve and Red holds Cat and Dan; Fay has
  // disconnected and Gus never signed in.
  join(*cat, red);
  join(*dan, red);  // Dan leaves the lobby...
  join(*eve, red);
  join(*eve, lobby);  // ...Eve comes back to it
  fay->disconnect();

  const Bytes lobbyVoice = {0x10, 0x20, 0x30, 0xAA};
  const Bytes redVoice = {0x40, 0x50, 0x60, 0xBB, 0xCC};
  ann->sendVoice(PacketType::Voice, lobbyVoice);
  cat->sendVoice(PacketType::VoiceAlt, redVoice);
  // A single pump is enough here, so no settle is needed.
  harness.pump();  // the in-memory wire loses nothing: what will arrive has arrived

  struct Expected {
    HarnessClient* listener;
    std::vector<Bytes> payloads;
  };
  // Each listener gets only the voice of its current channel, never its own; Fay and Gus get
  // nothing even though their connections are still open.
  const std::vector<Expected> cases = {
      {ann.get(), {}},
      {bob.get(), {relayed(ann->clid(), lobbyVoice)}},
      {cat.get(), {}},
      {dan.get(), {relayed(cat->clid(), redVoice)}},
      {eve.get(), {relayed(ann->clid(), lobbyVoice)}},
      {fay.get(), {}},
      {gus.get(), {}},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.listener->clid());
    std::vector<Bytes> payloads;
    for (const VoicePacket& packet : c.listener->voice()) payloads.push_back(packet.payload);
    EXPECT_EQ(payloads, c.payloads);
  }
}

TEST_F(VoiceRelay, TalkingIsAnnouncedWhenItChangesAndTheEndMarkerIsStillRelayed) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);

  ann->sendVoice(PacketType::Voice, Bytes{1, 2, 3, 9, 9});
  ann->sendVoice(PacketType::Voice, Bytes{1, 2, 3, 8});
  // Three bytes only, which the server treats as the end of a transmission and still relays.
  ann->sendVoice(PacketType::Voice, Bytes{4, 5, 6});  // end of transmission
  ASSERT_TRUE(waitForVoice(*bob, 3));
  EXPECT_EQ(bob->voice()[2].payload, relayed(ann->clid(), Bytes{4, 5, 6}));

  int marker = 0;
  settle(*ann, *bob, marker);
  // Both audio packets keep talking on, but only the changes are announced: one "1", then the "0"
  // set by the end marker.
  EXPECT_EQ(talkingUpdates(*bob, ann->clid()), (std::vector<std::string>{"1", "0"}));
  settle(*ann, *ann, marker);
  // The speaker is not sent updates about its own talking.
  EXPECT_TRUE(talkingUpdates(*ann, ann->clid()).empty());

  // Stopping without the end marker leaves the flag set.
  ann->sendVoice(PacketType::Voice, Bytes{1, 2, 3, 7});
  settle(*ann, *bob, marker);
  // No update announces the flag staying on, so the server's record is read directly under the
  // lock.
  const auto held = lock();
  const Client* record = server->clients().findClient(ann->clid());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->talking);
}

TEST_F(VoiceRelay, VoiceWithoutSpeakIsDroppedWhileAdministratorsStillSpeak) {
  // With speak off for everyone, the admin can still speak; by the sign-in tests, the first user
  // to sign in becomes admin.
  EXPECT_TRUE(store.setSetting("perm.speak", "0"));
  startServer();
  auto admin = signIn("Admin", 2);
  auto mute = signIn("Mute", 3);
  ASSERT_TRUE(admin && mute);

  mute->sendVoice(PacketType::Voice, Bytes{1, 2, 3, 4});
  int marker = 0;
  // The settle shows Mute's packet was handled and dropped, and that it set no talking flag
  // either.
  settle(*mute, *admin, marker);
  EXPECT_TRUE(admin->voice().empty());
  EXPECT_TRUE(talkingUpdates(*admin, mute->clid()).empty());

  admin->sendVoice(PacketType::Voice, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(waitForVoice(*mute, 1));
  EXPECT_EQ(mute->voice()[0].payload, relayed(admin->clid(), Bytes{1, 2, 3, 4}));
}

TEST_F(VoiceRelay, SetStatusChangesOnlyTheFlagsItNamesAndAlwaysBroadcasts) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  ASSERT_TRUE(ann && bob);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string mic, speakers, away;
  };
  // The flags carry over between cases: a bare away counts as true, an empty request changes
  // nothing but is still broadcast, and "7" counts as true for speakers_muted.
  const std::vector<Case> cases = {
      {{{"mic_muted", "1"}}, "1", "0", "0"},
      {{{"away", ""}}, "1", "0", "1"},  // a bare flag is true
      {{}, "1", "0", "1"},
      {{{"speakers_muted", "7"}, {"mic_muted", "0"}}, "0", "1", "1"},
  };
  for (const Case& c : cases) {
    // Sent without waiting for a reply, since the only answer is the broadcast.
    bob->send(makeRequest("setstatus", c.fields));
    for (HarnessClient* receiver : {ann.get(), bob.get()}) {
      const std::optional<Command> update = receiver->waitFor("userupdated");
      ASSERT_TRUE(update.has_value());
      EXPECT_EQ(update->getUint("clid"), bob->clid());
      EXPECT_EQ(update->getString("mic_muted"), c.mic);
      EXPECT_EQ(update->getString("speakers_muted"), c.speakers);
      EXPECT_EQ(update->getString("away"), c.away);
    }
  }
  // No acknowledgement besides the broadcast.
  sync(*bob);
  EXPECT_TRUE(queued(*bob, "error").empty());
}

TEST(VoiceActivity, OnlyVoiceThatMayBeRelayedCountsAsActivity) {
  // Uses ServerHarness directly so the test can change the speaker's permissions and the clock on
  // the server's own records.
  ServerHarness harness;
  TestPeer& speakerPeer = harness.addPeer(2, 5000);
  TestPeer& listenerPeer = harness.addPeer(3, 5000);
  Client* speaker = harness.connectSignedIn(speakerPeer, "Ann");
  ASSERT_NE(harness.connectSignedIn(listenerPeer, "Bob"), nullptr);
  ASSERT_NE(speaker, nullptr);
  std::vector<Bytes> heard;
  listenerPeer.connection->setOnPacket([&](PacketType, std::span<const uint8_t> payload) {
    heard.emplace_back(payload.begin(), payload.end());
  });

  const Bytes audio = {1, 2, 3, 4};
  speaker->perms = 0x0E;  // everything but speak
  const int64_t before = speaker->lastActivity;
  // Moving the clock makes any update to lastActivity visible as a changed value.
  harness.clock += 5000;
  speakerPeer.connection->sendUnreliable(PacketType::Voice, audio);
  harness.pump();
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(speaker->lastActivity, before);  // still counts as idle

  // Adds the one bit that 0x0E lacks, the one the comment above calls speak.
  speaker->perms = 0x0F;
  speakerPeer.connection->sendUnreliable(PacketType::Voice, audio);
  harness.pump();
  EXPECT_EQ(heard.size(), 1u);
  // The relayed packet sets lastActivity to the current harness clock.
  EXPECT_EQ(speaker->lastActivity, harness.clock);
}

}  // namespace
}  // namespace sondaline::test
