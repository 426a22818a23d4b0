/*
 * Exercises Connection, which seals commands into one or more packets per stream, acknowledges and
 * resends them, and delivers them once and in order through a bounded reorder buffer. It also
 * exercises ping/pong round-trip estimation, replay checks on unreliable packets, per-connection
 * limits and a shared TransportBudget. RecordingSender keeps each datagram with the fake clock's
 * value at send time. FakeClient seals packets the way a peer would, with its own counter per
 * packet type. Endpointless drives one server-role Connection by setting `now` and calling
 * receive() and service(). LossyWire tests step two connections through links that drop, duplicate
 * and reorder.
 */
#include "protocol/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/protocol/lossy_wire.h"

namespace sondaline {
namespace {

// Keeps every datagram a Connection sends, with the time it was sent.
class RecordingSender : public DatagramSender {
 public:
  // The clock is held by reference, so each record takes the time at the moment of sending. The
  // clock must outlive this sender.
  explicit RecordingSender(const int64_t& clock) : clock_(clock) {}
  bool sendTo(const Endpoint&, std::span<const uint8_t> bytes) override {
    sent.push_back({clock_, Bytes(bytes.begin(), bytes.end())});
    return true;
  }
  // Keeps the matching datagrams in send order, duplicates included. It reads only the header,
  // without opening the packet.
  [[nodiscard]] std::vector<Bytes> ofType(PacketType type) const {
    std::vector<Bytes> found;
    for (const auto& [at, datagram] : sent) {
      if (peekHeader(datagram)->type == type) found.push_back(datagram);
    }
    return found;
  }

  struct Sent {
    int64_t at;
    Bytes datagram;
  };
  std::vector<Sent> sent;

 private:
  const int64_t& clock_;
};

Bytes bigEndian(uint64_t value, size_t size) {
  Bytes out;
  appendBigEndian(out, value, size);
  return out;
}

// Seals packets as a client would, with the client's own counters.
struct FakeClient {
  // The counter is post-incremented separately for each type. Its low 16 bits become the packet id
  // and the rest the generation, so counter 65,536 seals as id 0 in generation 1.
  Bytes packet(PacketType type, const Bytes& payload, uint8_t flags = 0) {
    const uint32_t counter = counters[static_cast<size_t>(type)]++;
    Bytes out;
    EXPECT_TRUE(sealPacket(type, flags, static_cast<uint16_t>(counter), 0, counter >> 16,
                           kClientDirection, &keys, payload, out));
    return out;
  }
  // A command text cut into fragments as a sender would cut it.
  std::vector<Bytes> command(std::string_view text) {
    std::vector<Bytes> fragments;
    size_t offset = 0;
    // A do-while loop, so empty text still yields one empty fragment. Every fragment but the last
    // carries FLAG_MORE_FRAGMENTS.
    do {
      const size_t length = std::min(kMaxPacketPayload, text.size() - offset);
      const bool last = offset + length == text.size();
      fragments.push_back(packet(PacketType::Command,
                                 Bytes(text.begin() + offset, text.begin() + offset + length),
                                 last ? 0 : FLAG_MORE_FRAGMENTS));
      offset += length;
    } while (offset < text.size());
    return fragments;
  }
  // The client-side keys match the server keys that Endpointless and LossyWire install, so the
  // receiving Connection can open these packets.
  SessionKeys keys = clientTestKeys();
  std::array<uint32_t, kPacketTypeCount> counters{};
};

// One server-role Connection with a recorder and a fake clock.
struct Endpointless {
  // `now` and `sender` are declared before `connection`, so both exist before the Connection takes
  // them. The Connection is in the server role and reads the time through the lambda, so tests
  // move time by assigning `now`.
  Endpointless() : sender(now), connection(sender, Endpoint{}, true, [this] { return now; }) {
    connection.setKeys(serverTestKeys());
    connection.setOnCommand([this](const Command& command) { commands.push_back(command); });
    connection.setOnClosed([this](const std::string& reason) { closeReasons.push_back(reason); });
  }
  int64_t now = 0;
  RecordingSender sender;
  Connection connection;
  std::vector<Command> commands;
  std::vector<std::string> closeReasons;
};

// Opens every recorded ack with the client keys and reads its 4-byte big-endian sequence, in send
// order. A repeated ack appears as many times as it was sent.
std::vector<uint32_t> ackedSequences(const RecordingSender& sender) {
  const SessionKeys keys = clientTestKeys();
  std::vector<uint32_t> acked;
  for (const Bytes& datagram : sender.ofType(PacketType::Ack)) {
    PacketHeader header;
    Bytes payload;
    // Acks in a test stay in generation 0.
    const bool opened = openPacket(datagram, 0, kServerDirection, &keys, header, payload);
    EXPECT_TRUE(opened && payload.size() == 4);
    if (!opened || payload.size() != 4) continue;
    acked.push_back(static_cast<uint32_t>(readBigEndian(payload, 0, 4)));
  }
  return acked;
}

// The stream and index fields let receivers sort deliveries by stream and let tests compare each
// stream against what was sent.
Command numbered(const char* name, uint64_t stream, uint64_t index, std::string data) {
  Command command(name);
  command.setUint("stream", stream);
  command.setUint("n", index);
  command.set("data", data);
  return command;
}

// Sends 1,000 commands each way over a link with 20% loss, 5% duplication and 30% reordering. It
// checks that each stream arrives complete, in order and without repeats.
TEST(Connection, DeliversEachCommandOnceAndInOrderUnderLossDuplicationAndReorder) {
  LossyWire wire(20240607);
  wire.setOptions({.dropRate = 0.2, .duplicateRate = 0.05, .reorderRate = 0.3});
  std::mt19937 rng(99);
  const std::string alphabet = "abcdefghij =|\\/\n\xC3\xA9";
  auto randomText = [&] {
    const int kind = std::uniform_int_distribution<>(0, 9)(rng);
    // Half the texts are up to 200 bytes, three in ten up to 2,400, and two in ten up to 4,900, so
    // many commands span several fragments.
    const size_t limit = kind < 5 ? 200 : kind < 8 ? 2400 : 4900;
    std::string text(std::uniform_int_distribution<size_t>(0, limit)(rng), 'x');
    for (char& c : text)
      c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return text;
  };

  constexpr size_t kPerSide = 1000;
  // [side][stream]: side 0 is what the server sends, side 1 what the client sends.
  std::array<std::array<std::vector<Command>, 2>, 2> sent, received;
  auto collect = [&](int side) {
    return [&received, side](const Command& command) {
      received[side][command.getUint("stream")].push_back(command);
    };
  };
  wire.client.setOnCommand(collect(0));
  wire.server.setOnCommand(collect(1));

  std::array<size_t, 2> queued = {0, 0};
  auto total = [](const std::array<std::vector<Command>, 2>& streams) {
    return streams[0].size() + streams[1].size();
  };
  // Runs until both sides have received all their commands or 600 s of simulated time have passed,
  // so a stall fails the test instead of hanging it.
  while ((total(received[0]) < kPerSide || total(received[1]) < kPerSide) && wire.now < 600000) {
    for (int side = 0; side < 2; ++side) {
      Connection& from = side == 0 ? wire.server : wire.client;
      for (int burst = 0; burst < 3 && queued[side] < kPerSide; ++burst) {
        // Commands alternate between streams 0 and 1, so each stream gets every other one.
        const int stream = static_cast<int>(queued[side] % 2);
        // Keeps each stream far below its send window, whose overflow closes the connection, as
        // ClosesWhenACommandFindsTheSendWindowFull shows.
        if (from.inFlightCount(stream) > 300) break;
        sent[side][stream].push_back(
            numbered("msg", stream, sent[side][stream].size(), randomText()));
        from.sendCommand(sent[side][stream].back(), stream);
        ++queued[side];
      }
    }
    // Each round advances the wire by 10 ms, which lets acks, resends and pings run.
    wire.step(10);
  }

  EXPECT_FALSE(wire.server.isClosed()) << wire.server.closeReason();
  EXPECT_FALSE(wire.client.isClosed()) << wire.client.closeReason();
  for (int side = 0; side < 2; ++side) {
    for (int stream = 0; stream < 2; ++stream) {
      EXPECT_EQ(received[side][stream].size(), sent[side][stream].size());
      EXPECT_TRUE(received[side][stream] == sent[side][stream]) << side << "/" << stream;
    }
  }
  // The wire really lost packets, and they came back by retransmission.
  EXPECT_GT(wire.server.packetsResent(), 0u);
  EXPECT_GT(wire.client.packetsResent(), 0u);
}

TEST(Connection, DeliversEverythingWhenItPilesUpBehindALostFirstPacket) {
  LossyWire wire(4242);
  wire.setOptions({.dropRate = 0.05, .duplicateRate = 0.05, .reorderRate = 0.3});
  // The burst's first packet is lost for eight seconds, so the rest piles up behind it
  // until the reorder buffer reaches its byte limit and refuses more.
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    const auto header = peekHeader(datagram);
    return header->type == PacketType::Command && header->packetId == 0 && wire.now < 8000;
  });
  std::vector<Command> sent, received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });

  // 1,023 one-packet commands and one of about 150 packets, as one burst.
  for (size_t i = 0; i < 1023; ++i) {
    sent.push_back(numbered("burst", 0, i, std::string(i % 1000, 'b')));
  }
  // This last command runs to about 150 packets, so the burst holds over 1,100 packets in flight.
  sent.push_back(numbered("burst", 0, 1023, std::string(150 * kMaxPacketPayload, 'L')));
  for (const Command& command : sent) wire.server.sendCommand(command);
  ASSERT_GT(wire.server.inFlightCount(0), 1100u);

  size_t maxBuffered = 0;
  while (received.size() < sent.size() && wire.now < 120000) {
    wire.step(10);
    maxBuffered = std::max(maxBuffered, wire.client.reorderedBytes());
  }

  // The reorder buffer fills to within one fragment's cost of its byte limit and never goes past
  // it.
  EXPECT_LE(maxBuffered, kSignedInLimits.reorderBytes);
  EXPECT_GT(maxBuffered, kSignedInLimits.reorderBytes - kMaxPacketPayload - kFragmentOverheadBytes);
  EXPECT_FALSE(wire.server.isClosed()) << wire.server.closeReason();
  EXPECT_FALSE(wire.client.isClosed()) << wire.client.closeReason();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(Connection, FullReorderBufferDoesNotAckDroppedPacket) {
  Endpointless end;
  FakeClient peer;
  // 1,023 one-packet commands, then one of five packets: sequences 0 to 1,027.
  std::vector<Command> sent;
  std::vector<Bytes> packets;
  // 1,023 short commands take one packet each, and the 5,000-byte command takes five, which gives
  // the 1,028 packets asserted below.
  for (int i = 0; i < 1024; ++i) {
    sent.push_back(i < 1023 ? numbered("c", 0, i, "")
                            : numbered("long", 0, i, std::string(5000, 'L')));
    for (Bytes& fragment : peer.command(sent.back().toText()))
      packets.push_back(std::move(fragment));
  }
  ASSERT_EQ(packets.size(), 1028u);

  // Sequence 0 is lost: 1 to 1,024 fill the reorder buffer, 1,025 to 1,027 find it full.
  for (size_t i = 1; i < packets.size(); ++i) end.connection.receive(packets[i]);
  EXPECT_EQ(end.connection.reorderedCount(0), kReorderBufferLimit);
  // Only what was kept is acknowledged, so the sender resends the rest.
  std::vector<uint32_t> expected(1024);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(ackedSequences(end.sender), expected);
  EXPECT_TRUE(end.commands.empty());

  // Sequence 0 releases the 1,023 one-packet commands. The long command is still waiting for its
  // three refused fragments.
  end.connection.receive(packets[0]);
  EXPECT_EQ(end.commands.size(), 1023u);
  for (size_t i = 1025; i < packets.size(); ++i) end.connection.receive(packets[i]);
  EXPECT_TRUE(end.commands == sent);
  // The 1,024 earlier acks, one for sequence 0 and three for the resent fragments make 1,028.
  // Every buffer is empty once delivery completes.
  EXPECT_EQ(ackedSequences(end.sender).size(), 1028u);
  EXPECT_EQ(end.connection.bufferedBytes(), 0u);
}

// The same in-order delivery must hold at 30% and 50% loss, including server commands of 64 KiB
// and 256 KiB that span many fragments.
TEST(Connection, DeliversUnderHeavyLossIncludingCommandsOfManyFragments) {
  struct Case {
    const char* what;
    uint32_t seed;
    LinkOptions toClient;
    LinkOptions toServer;
  };
  const LinkOptions thirty{.dropRate = 0.3, .duplicateRate = 0.1, .reorderRate = 0.3};
  const LinkOptions fifty{.dropRate = 0.5, .duplicateRate = 0.05, .reorderRate = 0.3};
  const std::vector<Case> cases = {
      {"30% loss both ways", 31, thirty, thirty},
      {"50% loss toward the client, 20% back",
       50,
       {.dropRate = 0.5, .duplicateRate = 0.05, .reorderRate = 0.4},
       {.dropRate = 0.2, .duplicateRate = 0.05, .reorderRate = 0.4}},
      {"50% loss both ways", 55, fifty, fifty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LossyWire wire(c.seed);
    wire.toClient.setOptions(c.toClient);
    wire.toServer.setOptions(c.toServer);
    // [side][stream]: side 0 is what the server sends, side 1 what the client sends.
    std::array<std::array<std::vector<Command>, 2>, 2> sent, received;
    wire.client.setOnCommand(
        [&](const Command& command) { received[0][command.getUint("stream")].push_back(command); });
    wire.server.setOnCommand(
        [&](const Command& command) { received[1][command.getUint("stream")].push_back(command); });
    for (int side = 0; side < 2; ++side) {
      Connection& from = side == 0 ? wire.server : wire.client;
      for (uint64_t i = 0; i < 60; ++i) {
        const int stream = static_cast<int>(i % 2);
        std::string data(i * 37 % 900, static_cast<char>('a' + i % 26));
        // The server also sends a history page of 64 KiB and a list of 256 KiB.
        if (side == 0 && i == 20) data.assign(64 * 1024, 'h');
        if (side == 0 && i == 41) data.assign(256 * 1024, 'l');
        sent[side][stream].push_back(numbered("msg", stream, i, data));
        from.sendCommand(sent[side][stream].back(), stream);
      }
    }
    auto done = [&] {
      for (int side = 0; side < 2; ++side) {
        for (int stream = 0; stream < 2; ++stream) {
          if (received[side][stream].size() < sent[side][stream].size()) return false;
        }
      }
      return true;
    };
    // The loop also stops if either side closes, so a failure shows up as a close reason rather
    // than a 600 s run.
    while (!done() && !wire.server.isClosed() && !wire.client.isClosed() && wire.now < 600000) {
      wire.step(10);
    }

    EXPECT_FALSE(wire.server.isClosed()) << wire.server.closeReason();
    EXPECT_FALSE(wire.client.isClosed()) << wire.client.closeReason();
    for (int side = 0; side < 2; ++side) {
      for (int stream = 0; stream < 2; ++stream) {
        EXPECT_TRUE(received[side][stream] == sent[side][stream]) << side << "/" << stream;
      }
    }
    EXPECT_GT(wire.server.packetsResent(), 0u);
  }
}

// After pings measure the 20 ms round trip, a 64 KiB page should arrive in about three round trips
// as the congestion window grows.
TEST(Connection, HistoryPageTravelsInAFewRoundTripsOnACleanLink) {
  LossyWire wire(14);                    // 10 ms each way
  while (wire.now < 1500) wire.step(1);  // pings measure the round trip
  int commandDatagrams = 0;
  // The filter counts command datagrams toward the client and drops none.
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    commandDatagrams += peekHeader(datagram)->type == PacketType::Command;
    return false;
  });
  std::vector<Command> received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });
  const Command page = numbered("history", 0, 0, std::string(64 * 1024, 'h'));
  wire.server.sendCommand(page);
  const int64_t start = wire.now;
  while (received.empty() && wire.now < start + 10000) wire.step(1);

  ASSERT_EQ(received, std::vector<Command>{page});
  // 56 fragments: 16, then 32 once the first acks are back, then the rest.
  EXPECT_LE(wire.now - start, 3 * 20 + 5);
  // Exactly 56 command datagrams on a clean link, so nothing was resent.
  EXPECT_EQ(commandDatagrams, 56);
  // The window ended at least as large as the whole page.
  EXPECT_GE(wire.server.congestionWindow(), 56u);
}

TEST(Connection, KeepsRoomForThePacketsThatFillTheGap) {
  Endpointless end;
  FakeClient peer;
  std::vector<Bytes> packets;
  // 1,026 one-byte commands, sequences 0 to 1,025.
  for (int i = 0; i < 1026; ++i) packets.push_back(peer.packet(PacketType::Command, Bytes{'c'}));

  // 0 and 1 are late. 1,025 lies beyond the 1,024 sequences after the expected one and
  // is refused unacknowledged, which keeps a place for 1.
  for (size_t i = 2; i < packets.size(); ++i) end.connection.receive(packets[i]);
  EXPECT_EQ(end.connection.reorderedCount(0), 1023u);
  // The late sequence 1 still finds room, which brings the buffer to 1,024.
  end.connection.receive(packets[1]);
  EXPECT_EQ(end.connection.reorderedCount(0), 1024u);
  // Sequence 0 releases everything from 0 to 1,024: 1,025 commands.
  end.connection.receive(packets[0]);
  EXPECT_EQ(end.commands.size(), 1025u);

  const std::vector<uint32_t> acked = ackedSequences(end.sender);
  // 1,025 was never acknowledged, so its sender will resend it. The 1,025 acks cover 0 to 1,024
  // once each.
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 1025u), 0);
  EXPECT_EQ(acked.size(), 1025u);
}

// A 2,500-byte command split over three fragments must be reassembled whatever order they arrive
// in.
TEST(Connection, ThreePacketCommandArrivesWholeInAnyOrder) {
  int64_t now = 0;
  RecordingSender out(now);
  Connection server(out, Endpoint{}, true, [&] { return now; });
  server.setKeys(serverTestKeys());
  const Command first("first");
  // This command follows "first", which takes packet id 0, so its fragments are ids 1 to 3, and
  // only the last lacks FLAG_MORE_FRAGMENTS.
  const Command big(std::string(2500, 'x'));
  server.sendCommand(first);
  server.sendCommand(big);
  ASSERT_EQ(out.sent.size(), 4u);

  std::vector<Bytes> fragments;
  for (size_t i = 1; i < 4; ++i) {
    const auto header = peekHeader(out.sent[i].datagram);
    EXPECT_EQ(header->packetId, i);
    EXPECT_EQ(header->flags, i < 3 ? FLAG_MORE_FRAGMENTS : 0);
    fragments.push_back(out.sent[i].datagram);
  }

  std::vector<size_t> order = {0, 1, 2};
  // All six orders are tried, each on a fresh client that first receives "first".
  do {
    int64_t clientNow = 0;
    RecordingSender clientOut(clientNow);
    Connection client(clientOut, Endpoint{}, false, [&] { return clientNow; });
    client.setKeys(clientTestKeys());
    std::vector<Command> received;
    client.setOnCommand([&](const Command& command) { received.push_back(command); });
    client.receive(out.sent[0].datagram);
    for (const size_t index : order) client.receive(fragments[index]);
    EXPECT_EQ(received, (std::vector<Command>{first, big})) << order[0] << order[1] << order[2];
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Connection, RepeatedPacketIsAckedTwiceMoreAndDeliveredOnce) {
  // In order, and ahead of a gap (held in the reorder buffer).
  for (const uint32_t sequence : {0u, 3u}) {
    SCOPED_TRACE(sequence);
    Endpointless end;
    FakeClient peer;
    // Starting the client's command counter at the chosen sequence makes the next packet carry it.
    peer.counters[static_cast<size_t>(PacketType::Command)] = sequence;
    const Bytes datagram = peer.packet(PacketType::Command, Bytes{'h', 'i'});
    end.connection.receive(datagram);
    end.connection.receive(datagram);
    // The sender resent it because it missed the ack, so the repeat gets two.
    EXPECT_EQ(ackedSequences(end.sender), (std::vector<uint32_t>{sequence, sequence, sequence}));
    // The repeat is never delivered a second time or buffered twice.
    EXPECT_EQ(end.commands.size(), sequence == 0 ? 1u : 0u);
    EXPECT_EQ(end.connection.reorderedCount(0), sequence == 0 ? 0u : 1u);
  }
}

// An empty command goes out as one datagram of header size only. The receiver acknowledges it but
// delivers nothing.
TEST(Connection, EmptyCommandTravelsAsOneEmptyPacketAndIsNotDelivered) {
  LossyWire wire(3);
  std::vector<Command> received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });
  std::vector<size_t> sizes;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    if (peekHeader(datagram)->type == PacketType::Command) sizes.push_back(datagram.size());
    return false;
  });
  wire.server.sendCommand(Command(""));
  for (int i = 0; i < 50; ++i) wire.step(1);
  EXPECT_EQ(sizes, (std::vector<size_t>{kPacketHeaderEnd}));
  EXPECT_TRUE(received.empty());
  // Nothing is left in flight, so the empty packet was acknowledged like any other.
  EXPECT_EQ(wire.server.inFlightCount(0), 0u);

  // The stream carries on normally after it.
  wire.server.sendCommand(Command("next"));
  for (int i = 0; i < 50; ++i) wire.step(1);
  EXPECT_EQ(received, (std::vector<Command>{Command("next")}));
}

// Without acks, one fragment is resent on a growing schedule until the no-progress limit closes
// the connection.
TEST(Connection, ResendsOnBackoffScheduleThenClosesWithoutAckProgress) {
  Endpointless end;
  FakeClient peer;
  // A measured round trip of 80 ms (variation 40) makes the first timeout 240 ms.
  end.now = 10000;
  // The pong echoes a time 80 ms ago. As the first sample it gives a smoothed round trip of 80 ms
  // and variation 40, and 80 + 4 × 40 = 240 ms is the first timeout.
  end.connection.receive(peer.packet(PacketType::Pong, bigEndian(10000 - 80, 8)));
  end.connection.sendCommand(Command("hello"));
  // The peer stays in touch with pings but never acknowledges.
  while (!end.connection.isClosed() && end.now < 40000) {
    ++end.now;
    // A ping each second keeps the connection from idling out, so only the missing acks can close
    // it.
    if (end.now % 1000 == 0) {
      end.connection.receive(peer.packet(PacketType::Ping, bigEndian(end.now, 8)));
    }
    end.connection.service();
  }

  std::vector<int64_t> times;
  for (const auto& [at, datagram] : end.sender.sent) {
    if (peekHeader(datagram)->type != PacketType::Command) continue;
    times.push_back(at);
    // Every resend carries the same bytes as the first transmission.
    EXPECT_EQ(datagram, end.sender.ofType(PacketType::Command).front());
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  // Backing off by 1.6 until 416 ms, so the fragment is tried a dozen times within the
  // no-progress limit.
  EXPECT_EQ(gaps,
            (std::vector<int64_t>{240, 384, 416, 416, 416, 416, 416, 416, 416, 416, 416, 416}));
  // The twelve gaps add up to 4,784 ms, so the last resend comes at 14,784. The connection closes
  // one millisecond past the no-progress limit.
  EXPECT_EQ(end.now, 10000 + kNoProgressTimeoutMs + 1);
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"no acknowledgement progress"}));
  // The first transmission counts as sent and the twelve repeats as resent. Closing releases
  // everything held.
  EXPECT_EQ(end.connection.packetsSent(), 1u);
  EXPECT_EQ(end.connection.packetsResent(), 12u);
  EXPECT_EQ(end.connection.bufferedBytes(), 0u);
}

// Other commands keep getting acked, so the no-progress check never fires. The fragment that is
// never delivered must fail on its own age limit instead.
TEST(Connection, FragmentNeverAckedAmidProgressFailsAfterTheSilenceLimit) {
  LossyWire wire(12);
  // Every transmission of the first command is lost; everything after it arrives.
  wire.toClient.setFilter([](std::span<const uint8_t> datagram) {
    const auto header = peekHeader(datagram);
    return header->type == PacketType::Command && header->packetId == 0;
  });
  wire.server.sendCommand(Command("never"));
  while (!wire.server.isClosed() && wire.now < 40000) {
    // A new command every 500 ms keeps acks flowing back to the server.
    if (wire.now % 500 == 0) wire.server.sendCommand(Command("later"));
    wire.step(1);
  }
  // The first resend due more than 30 s after its first transmission closes.
  EXPECT_EQ(wire.server.closeReason(), "packet delivery failed");
  EXPECT_GT(wire.now, int64_t{kDefaultTimeoutMs});
  // The close comes at the first resend due past the limit, at most 625 ms after it.
  EXPECT_LE(wire.now, int64_t{kDefaultTimeoutMs} + 625);
}

// Against a peer that answers pings but never acks, the server stops flooding. It sends less than
// one copy of each fragment before the no-progress limit closes it.
TEST(Connection, PeerThatNeverAcksGetsATrickleAndIsClosedWithinTheNoProgressLimit) {
  LossyWire wire(13);
  // A second of quiet first, so pings measure the 20 ms round trip.
  while (wire.now < 1500) wire.step(10);
  int commandDatagrams = 0;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    commandDatagrams += peekHeader(datagram)->type == PacketType::Command;
    return false;
  });
  // The client takes everything and acknowledges nothing; it still answers pings.
  wire.toServer.setFilter([](std::span<const uint8_t> datagram) {
    // Every ack toward the server is dropped, while pongs still get through.
    return peekHeader(datagram)->type == PacketType::Ack;
  });

  // A history page of 64 KiB and ten more requests' worth of replies.
  wire.server.sendCommand(numbered("history", 0, 0, std::string(64 * 1024, 'h')));
  for (int i = 1; i <= 10; ++i) wire.server.sendCommand(numbered("error", 0, i, "x"));
  const size_t fragments = wire.server.inFlightCount(0);
  // The page takes 56 fragments, and each of the ten small commands takes one.
  ASSERT_EQ(fragments, 56u + 10u);
  const int64_t start = wire.now;
  while (!wire.server.isClosed() && wire.now < start + 60000) wire.step(10);

  EXPECT_EQ(wire.server.closeReason(), "no acknowledgement progress");
  // The close comes within one 10 ms step of the no-progress limit after the commands were queued.
  EXPECT_LE(wire.now - start, kNoProgressTimeoutMs + 10);
  EXPECT_FALSE(wire.client.isClosed());
  // The initial window, one halved window, then the minimum once per timeout round
  // without acks, of which 5 s hold at most 13 at 416 ms or less: fewer datagrams than
  // there are fragments, where every fragment used to be sent at once and then resent
  // on each timeout.
  EXPECT_LE(commandDatagrams,
            static_cast<int>(kInitialCongestionWindow + kLossFloorCongestionWindow +
                             13 * kMinCongestionWindow));
  // Fewer command datagrams than fragments shows the window held the rest back.
  EXPECT_LT(commandDatagrams, static_cast<int>(fragments));
  EXPECT_EQ(wire.server.bufferedBytes(), 0u);
}

// Only a packet that opens counts as hearing from the peer. The timeout is measured from the last
// one.
TEST(Connection, ClosesAfterThirtySecondsWithoutAPacketThatOpens) {
  Endpointless end;
  FakeClient peer;
  end.now = 20000;
  end.connection.receive(peer.packet(PacketType::Ping, bigEndian(1, 8)));
  EXPECT_EQ(end.connection.lastReceivedAt(), 20000);
  end.now = 40000;
  Bytes forged = peer.packet(PacketType::Ping, bigEndian(2, 8));
  // Flipping the last byte makes the packet fail to open, so lastReceivedAt stays at 20,000.
  forged.back() ^= 1;
  end.connection.receive(forged);  // does not count as hearing from the peer

  // 30,000 ms after the last good packet, the connection is still open. It closes only once that
  // time is exceeded, at 50,001.
  end.now = 50000;
  end.connection.service();
  EXPECT_FALSE(end.connection.isClosed());
  end.now = 50001;
  end.connection.service();
  EXPECT_TRUE(end.connection.isClosed());
  // Further service and close calls after closing leave the first reason unchanged and report no
  // second close.
  end.connection.service();
  end.connection.close("again");
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"connection timed out"}));
  EXPECT_EQ(end.connection.closeReason(), "connection timed out");

  // Closed is final: nothing more is sent or delivered.
  const size_t sentBefore = end.sender.sent.size();
  end.connection.sendCommand(Command("late"));
  end.connection.receive(peer.packet(PacketType::Command, Bytes{'x'}));
  EXPECT_EQ(end.sender.sent.size(), sentBefore);
  EXPECT_TRUE(end.commands.empty());
}

// The first ping goes out just after 1 s, and the pong 20 ms later gives the first round-trip
// sample.
TEST(Connection, PingsOncePerSecondAndMeasuresRoundTripFromPongs) {
  LossyWire wire(5);  // 10 ms each way, no loss
  int pings = 0;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    pings += peekHeader(datagram)->type == PacketType::Ping;
    return false;
  });
  while (wire.now < 1000) wire.step(1);
  EXPECT_EQ(pings, 0);
  wire.step(1);
  EXPECT_EQ(pings, 1);
  while (wire.now < 1021) wire.step(1);
  // The first sample of 20 ms sets the smoothed value to 20 and the variation to half of it, 10.
  EXPECT_DOUBLE_EQ(wire.server.smoothedRtt(), 20.0);
  EXPECT_DOUBLE_EQ(wire.server.rttVariance(), 10.0);
  while (wire.now < 5000) wire.step(1);
  EXPECT_EQ(pings, 4);  // at 1,001, 2,002, 3,003 and 4,004 ms
  EXPECT_FALSE(wire.client.isClosed());
}

TEST(Connection, PongSamplesUpdateTheEstimateAndBadOnesAreIgnored) {
  Endpointless end;
  FakeClient peer;
  end.now = 10000;
  auto pong = [&](const Bytes& payload) {
    end.connection.receive(peer.packet(PacketType::Pong, payload));
  };
  // The payload echoes a send time 80 ms before now.
  pong(bigEndian(10000 - 80, 8));
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 80.0);
  EXPECT_DOUBLE_EQ(end.connection.rttVariance(), 40.0);

  // A time in the future, a payload shorter than 8 bytes, or a value the clock cannot produce
  // gives no sample.
  pong(bigEndian(10005, 8));               // from the future
  pong(Bytes{0, 0, 0});                    // too short
  pong(bigEndian(0x8000000000000000, 8));  // not a time our clock gives
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 80.0);

  // A 160 ms sample sets the variation to 0.75 × 40 + 0.25 × |80 − 160| = 50 and the smoothed
  // value to 0.875 × 80 + 0.125 × 160 = 90. The timeout becomes 90 + 4 × 50 = 290.
  pong(bigEndian(10000 - 160, 8));
  EXPECT_DOUBLE_EQ(end.connection.rttVariance(), 50.0);
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 90.0);
  EXPECT_EQ(end.connection.retransmitTimeout(0), 290);
}

// An ack for a packet that was sent more than once gives no round-trip sample, since it could
// answer any of the copies.
TEST(Connection, AckOfAResentPacketGivesNoRoundTripSample) {
  Endpointless end;
  FakeClient peer;
  end.connection.sendCommand(Command("a"));
  end.connection.sendCommand(Command("b"));
  end.now = 600;
  // By 600 ms both commands are past their first timeout and have been sent again.
  end.connection.service();  // resends both
  end.now = 650;
  end.connection.receive(peer.packet(PacketType::Ack, bigEndian(0, 4)));
  // No sample has been taken yet, so the smoothed round trip keeps its starting value of 200.
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 200.0);
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);

  // "c" takes sequence 2, is sent once at 650 and acked at 700, which gives a 50 ms first sample.
  end.connection.sendCommand(Command("c"));
  end.now = 700;
  end.connection.receive(peer.packet(PacketType::Ack, bigEndian(2, 4)));
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 50.0);
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);
}

// A command rendered once and sent as text to many peers puts the same bytes on the
// wire as the command itself: one packet, several fragments, either stream, and nothing
// for a stream that does not exist.
TEST(Connection, CommandTextTravelsExactlyAsTheCommand) {
  // 300 groups with escaped spaces, backslashes and bars make a text longer than two packet
  // payloads.
  Command longCommand("userlist");
  for (int i = 0; i < 300; ++i) {
    if (i > 0) longCommand.addGroup();
    longCommand.setInt("clid", i);
    longCommand.set("name", "user with spaces\\and|bars " + std::to_string(i));
  }
  ASSERT_GT(longCommand.toText().size(), 2 * kMaxPacketPayload);
  Command shortCommand("userjoined");
  shortCommand.setUint("clid", 7);
  shortCommand.set("name", "Ann Lee");
  struct Case {
    const Command* command;
    int stream;
  };
  for (const Case& c : {Case{&shortCommand, 0}, Case{&shortCommand, 1}, Case{&longCommand, 0},
                        Case{&longCommand, 1}, Case{&shortCommand, 2}}) {
    SCOPED_TRACE(c.command->name() + " on stream " + std::to_string(c.stream));
    Endpointless asCommand;
    Endpointless asText;
    // Both connections get the same client id, so the only difference is whether the command or
    // its text is passed.
    asCommand.connection.setClientId(7);
    asText.connection.setClientId(7);
    // Twice, so the second send starts from the counters the first one left.
    for (int round = 0; round < 2; ++round) {
      asCommand.connection.sendCommand(*c.command, c.stream);
      asText.connection.sendCommandText(c.command->toText(), c.stream);
    }
    ASSERT_EQ(asText.sender.sent.size(), asCommand.sender.sent.size());
    EXPECT_EQ(asCommand.sender.sent.empty(), c.stream == 2);
    for (size_t i = 0; i < asCommand.sender.sent.size(); ++i) {
      EXPECT_EQ(asText.sender.sent[i].datagram, asCommand.sender.sent[i].datagram) << i;
    }
  }
}

// Voice packets are delivered once with their type and never resent. Nothing unreliable goes out
// without keys.
TEST(Connection, VoiceTravelsOnceWithItsTypeAndOnlyWithKeys) {
  LossyWire wire(6);
  std::vector<std::pair<PacketType, Bytes>> voice;
  wire.client.setOnPacket([&](PacketType type, std::span<const uint8_t> payload) {
    voice.emplace_back(type, Bytes(payload.begin(), payload.end()));
  });
  wire.server.sendUnreliable(PacketType::Voice, Bytes{1, 2, 3});
  wire.server.sendUnreliable(PacketType::VoiceAlt, Bytes{4});
  // A Command type, and a payload one byte over the limit, are both refused. Only two datagrams
  // reach the link.
  wire.server.sendUnreliable(PacketType::Command, Bytes{5});  // not a voice type
  wire.server.sendUnreliable(PacketType::Voice, Bytes(kMaxPacketPayload + 1, 6));
  for (int i = 0; i < 20; ++i) wire.step(1);
  EXPECT_EQ(voice, (std::vector<std::pair<PacketType, Bytes>>{{PacketType::Voice, {1, 2, 3}},
                                                              {PacketType::VoiceAlt, {4}}}));
  EXPECT_EQ(wire.toClient.sentCount(), 2u);

  // A lost voice packet stays lost.
  int voiceSends = 0;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    // The increment always leaves the count above zero, so every voice datagram is dropped and
    // counted.
    return peekHeader(datagram)->type == PacketType::Voice && ++voiceSends > 0;
  });
  wire.server.sendUnreliable(PacketType::Voice, Bytes{7});
  // Five seconds pass with the one lost packet never sent again.
  for (int i = 0; i < 5000; ++i) wire.step(1);
  EXPECT_EQ(voice.size(), 2u);
  EXPECT_EQ(voiceSends, 1);

  // The second argument builds the wire without keys, and then no voice datagram is sent at all.
  LossyWire keyless(6, false);
  keyless.server.sendUnreliable(PacketType::Voice, Bytes{1});
  EXPECT_EQ(keyless.toClient.sentCount(), 0u);
}

TEST(Connection, DropsReplayedUnreliablePacketsButDeliversLateNewOnes) {
  Endpointless end;
  // Near a generation boundary, so a replay from the previous generation is covered.
  end.connection.setCountersForTest(65530);
  FakeClient peer;
  peer.counters.fill(65530);
  std::vector<Bytes> voice;
  for (uint32_t offset = 0; offset <= 300; ++offset) {
    voice.push_back(peer.packet(PacketType::Voice, bigEndian(offset, 2)));
  }
  std::vector<uint64_t> heard;
  end.connection.setOnPacket([&](PacketType, std::span<const uint8_t> payload) {
    // The first two payload bytes hold the offset, big-endian.
    heard.push_back(payload[0] << 8 | payload[1]);
  });

  uint64_t deliveredBytes = 0;
  // The receiver takes 10, drops the repeat of 10, takes 3 (still inside the window), drops the
  // repeat of 3, and takes 270. It drops 14, which is 256 behind 270, takes 15, which is 255
  // behind, and drops the repeat of 270.
  for (const uint32_t offset : {10u, 10u, 3u, 3u, 270u, 14u, 15u, 270u}) {
    const uint64_t before = end.connection.bytesReceived();
    end.connection.receive(voice[offset]);
    deliveredBytes += end.connection.bytesReceived() - before;
  }
  // 14 is new but 256 behind 270; 15 is 255 behind.
  EXPECT_EQ(heard, (std::vector<uint64_t>{10, 3, 270, 15}));
  // Only accepted datagrams add to bytesReceived, and all of them have the same size.
  EXPECT_EQ(deliveredBytes, 4 * voice[0].size());

  // A replayed ping is neither answered nor taken as a sign of life.
  const Bytes ping = peer.packet(PacketType::Ping, bigEndian(1, 8));
  end.now = 1000;
  end.connection.receive(ping);
  end.now = 2000;
  // The same ping sealed once and received twice is answered only the first time.
  end.connection.receive(ping);
  EXPECT_EQ(end.sender.ofType(PacketType::Pong).size(), 1u);
  EXPECT_EQ(end.connection.lastReceivedAt(), 1000);
}

// A packet that fails to open must not move the replay window. Otherwise a forged high counter
// would turn genuine packets into apparent replays.
TEST(Connection, ForgedUnreliablePacketsDoNotMoveTheReplayWindow) {
  Endpointless end;
  FakeClient peer;
  FakeClient forger;  // seals with the wrong key
  // Sealing with the server's keys in the client direction gives packets that the receiver cannot
  // open.
  forger.keys = serverTestKeys();
  std::vector<Bytes> voice;
  for (uint32_t counter = 0; counter < 2; ++counter) {
    voice.push_back(peer.packet(PacketType::Voice, Bytes{static_cast<uint8_t>(counter)}));
  }
  forger.counters[static_cast<size_t>(PacketType::Voice)] = 300;
  const Bytes forged = forger.packet(PacketType::Voice, Bytes{0xFF});
  peer.counters[static_cast<size_t>(PacketType::Voice)] = 300;
  const Bytes genuine300 = peer.packet(PacketType::Voice, Bytes{0x30});
  std::vector<uint8_t> heard;
  end.connection.setOnPacket(
      [&](PacketType, std::span<const uint8_t> payload) { heard.push_back(payload[0]); });

  end.connection.receive(voice[0]);
  end.connection.receive(forged);
  // Had the forgery counted, 1 would lie 299 behind the newest and 300 would be a replay.
  end.connection.receive(voice[1]);
  end.connection.receive(genuine300);
  EXPECT_EQ(heard, (std::vector<uint8_t>{0x00, 0x01, 0x30}));
  EXPECT_EQ(end.connection.bytesReceived(), voice[0].size() + voice[1].size() + genuine300.size());
}

// Without keys, a command and its ack still travel, and pings do not go out.
TEST(Connection, WithoutKeysCommandsAndAcksTravelInPlaintextAndNothingElse) {
  LossyWire wire(8, false);
  std::vector<uint8_t> typeBytes;
  auto record = [&](std::span<const uint8_t> datagram) {
    // Offset 20 is where the packet type sits in the header.
    typeBytes.push_back(datagram[20]);
    return false;
  };
  wire.toClient.setFilter(record);
  wire.toServer.setFilter(record);
  std::vector<Command> received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });
  wire.server.sendCommand(Command("connected"));
  for (int i = 0; i < 3000; ++i) wire.step(1);
  EXPECT_EQ(received, (std::vector<Command>{Command("connected")}));
  // The command and its ack; no pings.
  EXPECT_EQ(typeBytes, (std::vector<uint8_t>{0x22, 0x26}));
}

// Once keys are installed, a plaintext packet of any type is dropped without delivery, reply or
// byte count.
TEST(Connection, RefusesPlaintextPacketsOnceKeysAreSet) {
  Endpointless end;
  for (const PacketType type :
       {PacketType::Command, PacketType::Ping, PacketType::Voice, PacketType::Handshake}) {
    Bytes datagram;
    // Null keys and FLAG_PLAINTEXT make an unsealed packet.
    ASSERT_TRUE(sealPacket(type, FLAG_PLAINTEXT, 0, 0, 0, kClientDirection, nullptr,
                           asBytes("hello"), datagram));
    end.connection.receive(datagram);
  }
  EXPECT_TRUE(end.commands.empty());
  EXPECT_TRUE(end.sender.sent.empty());
  EXPECT_EQ(end.connection.bytesReceived(), 0u);
}

// None of these inputs closes the connection, delivers a command or clears the pending send. The
// only reply is the ack for the one valid fragment.
TEST(Connection, IgnoresMalformedAndUnexpectedDatagrams) {
  Endpointless end;
  FakeClient peer;
  std::mt19937 rng(1);
  auto noise = [&](size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  };
  Bytes badType = peer.packet(PacketType::Voice, Bytes{1});
  // The type byte at offset 20 is replaced, so the header no longer names an accepted type.
  badType[20] = 0x0C;
  Bytes oversized = peer.packet(PacketType::Voice, Bytes{1});
  // Padding past kMaxDatagramSize makes the datagram too large.
  oversized.resize(kMaxDatagramSize + 1);
  FakeClient stranger;  // seals with the wrong key
  stranger.keys = serverTestKeys();

  // One command in flight lets the test check that the unknown-sequence and wrong-stream acks do
  // not clear it. Clearing `sent` leaves only the replies to the inputs.
  end.connection.sendCommand(Command("pending"));
  end.sender.sent.clear();
  const std::vector<Bytes> inputs = {
      {},
      Bytes(20, 0),
      badType,
      noise(1200),
      noise(5000),
      oversized,
      stranger.packet(PacketType::Ping, bigEndian(1, 8)),
      peer.packet(PacketType::Ack, Bytes{0, 0}),                       // short ack
      peer.packet(PacketType::Ack, bigEndian(77, 4)),                  // unknown sequence
      peer.packet(PacketType::AckAlt, bigEndian(0, 4)),                // wrong stream
      peer.packet(PacketType::Pong, Bytes{1, 2, 3}),                   // short pong
      peer.packet(PacketType::Command, Bytes{}, FLAG_MORE_FRAGMENTS),  // a first fragment only
  };
  for (const Bytes& input : inputs) end.connection.receive(input);

  EXPECT_FALSE(end.connection.isClosed());
  EXPECT_TRUE(end.commands.empty());
  // Stream 0 still holds its packet. Neither the ack for sequence 77 nor the AckAlt for sequence 0
  // removed it.
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);
  // The only reply is the ack of the fragment.
  EXPECT_EQ(end.sender.sent.size(), 1u);
  EXPECT_EQ(ackedSequences(end.sender), (std::vector<uint32_t>{0}));
}

// A full-size fragment of a command that goes on, as the peer would seal it.
Bytes fullFragment(FakeClient& peer, bool more = true) {
  // A payload of exactly kMaxPacketPayload bytes with the more flag set cannot complete a command
  // by itself.
  return peer.packet(PacketType::Command, Bytes(kMaxPacketPayload, 'f'),
                     more ? FLAG_MORE_FRAGMENTS : 0);
}

TEST(Connection, HoldsNoMoreThanItsLimitsWhateverThePeerSends) {
  // The buffer charges each held fragment its payload plus a fixed overhead.
  const size_t fragmentCost = kMaxPacketPayload + kFragmentOverheadBytes;
  for (const ConnectionLimits& limits : {kBeforeSignInLimits, kSignedInLimits}) {
    SCOPED_TRACE(limits.commandBytes);
    {
      // Reordered fragments that the missing first one never releases: past the limit
      // they are refused unacknowledged, and nothing closes.
      Endpointless end;
      end.connection.setLimits(limits);
      FakeClient peer;
      std::vector<Bytes> packets;
      // All 1,025 fragments carry the more flag, and the first is never delivered, so nothing is
      // released.
      for (int i = 0; i < 1025; ++i) packets.push_back(fullFragment(peer));
      for (size_t i = 1; i < packets.size(); ++i) end.connection.receive(packets[i]);
      EXPECT_LE(end.connection.reorderedBytes(), limits.reorderBytes);
      EXPECT_GT(end.connection.reorderedBytes(), limits.reorderBytes - fragmentCost);
      // Each kept fragment was acked once, and every refused one went unacked.
      EXPECT_EQ(ackedSequences(end.sender).size(), end.connection.reorderedCount(0));
      EXPECT_EQ(end.connection.bufferedBytes(), end.connection.reorderedBytes());
      EXPECT_FALSE(end.connection.isClosed());
    }
    {
      // A command that never ends closes the connection at the command limit.
      Endpointless end;
      end.connection.setLimits(limits);
      FakeClient peer;
      size_t maxHeld = 0;
      // Enough full fragments to pass kMaxCommandBytes. The loop stops at the first close.
      for (size_t i = 0; i < kMaxCommandBytes / kMaxPacketPayload + 2 && end.closeReasons.empty();
           ++i) {
        end.connection.receive(fullFragment(peer));
        maxHeld = std::max(maxHeld, end.connection.bufferedBytes());
      }
      EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"oversized command"}));
      // Held bytes never exceed the command limit plus the overhead of the fragments that fit
      // inside it.
      EXPECT_LE(maxHeld, limits.commandBytes +
                             limits.commandBytes / kMaxPacketPayload * kFragmentOverheadBytes);
      EXPECT_EQ(end.connection.bufferedBytes(), 0u);
    }
    {
      // Commands the peer never acknowledges fill the send queue up to its limit.
      Endpointless end;
      end.connection.setLimits(limits);
      size_t maxQueued = 0;
      // 4,000 commands of 1,000 bytes are more than any send queue limit holds, so the queue
      // overflows and closes the connection.
      for (int i = 0; i < 4000 && end.closeReasons.empty(); ++i) {
        end.connection.sendCommand(Command(std::string(1000, 'q')));
        maxQueued = std::max(maxQueued, end.connection.sendQueueBytes());
      }
      EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"send window overflow"}));
      EXPECT_LE(maxQueued, limits.sendQueueBytes);
      EXPECT_EQ(end.connection.bufferedBytes(), 0u);
    }
  }
}

// Raising the limits lets a command that the lower ones would refuse arrive whole.
TEST(Connection, CommandLimitRisesWithSetLimits) {
  const std::string atLimit(kBeforeSignInLimits.commandBytes, 'x');
  Endpointless end;
  end.connection.setLimits(kBeforeSignInLimits);
  FakeClient peer;
  for (const Bytes& fragment : peer.command(atLimit)) end.connection.receive(fragment);
  // Only the command that follows falls under the raised limit.
  end.connection.setLimits(kSignedInLimits);
  const std::string beyond(kBeforeSignInLimits.commandBytes + 1, 'y');
  for (const Bytes& fragment : peer.command(beyond)) end.connection.receive(fragment);
  EXPECT_EQ(end.commands, (std::vector<Command>{Command(atLimit), Command(beyond)}));

  Endpointless strict;
  strict.connection.setLimits(kBeforeSignInLimits);
  FakeClient stranger;
  // The same oversized command closes a connection still on the lower limits.
  for (const Bytes& fragment : stranger.command(beyond)) strict.connection.receive(fragment);
  EXPECT_EQ(strict.closeReasons, (std::vector<std::string>{"oversized command"}));
  EXPECT_TRUE(strict.commands.empty());
}

TEST(Connection, SharedBudgetBoundsAllConnectionsTogether) {
  // Room for 32 full fragments, every byte charged.
  TransportBudget budget(32 * (kMaxPacketPayload + kFragmentOverheadBytes));
  ConnectionLimits charged = kSignedInLimits;
  // With no uncharged share, every held byte counts against the budget.
  charged.unchargedBytes = 0;
  Endpointless hog, other;
  hog.connection.setLimits(charged);
  other.connection.setLimits(charged);
  hog.connection.setBudget(&budget);
  other.connection.setBudget(&budget);
  FakeClient hogPeer, otherPeer;

  // One connection's reordered fragments take the budget until it is full.
  std::vector<Bytes> hogPackets;
  for (int i = 0; i < 40; ++i) hogPackets.push_back(fullFragment(hogPeer));
  // Fragments 1 to 39 wait behind the missing first one, and only 32 fit the budget. The other
  // seven are refused unacknowledged.
  for (size_t i = 1; i < hogPackets.size(); ++i) hog.connection.receive(hogPackets[i]);
  EXPECT_EQ(budget.used(), hog.connection.bufferedBytes());
  EXPECT_EQ(budget.used(), budget.limit());
  EXPECT_EQ(hog.connection.reorderedCount(0), 32u);
  EXPECT_EQ(ackedSequences(hog.sender).size(), 32u);

  // The other still gets a command of one packet, which needs no buffer, but a fragment
  // it would have to hold is refused unacknowledged.
  const std::vector<Bytes> shortOne = otherPeer.command("short");
  const Bytes start = fullFragment(otherPeer);
  const Bytes end = otherPeer.packet(PacketType::Command, Bytes{'e', 'n', 'd'});
  // A one-packet command needs no buffer and is delivered. The full fragment that follows needs
  // budget and is refused, so only sequence 0 is acked.
  other.connection.receive(shortOne[0]);
  other.connection.receive(start);
  EXPECT_EQ(other.commands, (std::vector<Command>{Command("short")}));
  EXPECT_EQ(ackedSequences(other.sender), (std::vector<uint32_t>{0}));
  // Sending needs the budget too: what cannot be held closes the connection.
  Endpointless sender;
  sender.connection.setLimits(charged);
  sender.connection.setBudget(&budget);
  // The reply cannot be charged, so the connection closes without sending.
  sender.connection.sendCommand(Command("a reply that cannot be held"));
  EXPECT_EQ(sender.closeReasons, (std::vector<std::string>{"transport budget exhausted"}));
  EXPECT_TRUE(sender.sender.sent.empty());

  // Closing gives everything back at once, and the resent fragment is taken.
  hog.connection.close("gone");
  EXPECT_EQ(budget.used(), 0u);
  // The budget is free again, so the resent fragment is now held and charged.
  other.connection.receive(start);
  EXPECT_EQ(budget.used(), other.connection.bufferedBytes());
  EXPECT_GT(budget.used(), 0u);
  other.connection.receive(end);
  ASSERT_EQ(other.commands.size(), 2u);
  EXPECT_EQ(other.commands[1].name(), std::string(kMaxPacketPayload, 'f') + "end");
  // Completing the command gives its fragment's charge back.
  EXPECT_EQ(budget.used(), 0u);

  // A connection gives back what it holds when it is destroyed, and one that moves to
  // a budget too small for what it holds closes.
  {
    Endpointless queued;
    queued.connection.setLimits(charged);
    queued.connection.setBudget(&budget);
    queued.connection.sendCommand(Command(std::string(5000, 'q')));
    EXPECT_EQ(budget.used(), queued.connection.bufferedBytes());
    EXPECT_GT(budget.used(), 5000u);
    TransportBudget tiny(100);
    // Moving to a budget too small for what it holds releases the old charge, charges nothing to
    // the new one, and closes the connection.
    queued.connection.setBudget(&tiny);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(queued.closeReasons, (std::vector<std::string>{"transport budget exhausted"}));
    EXPECT_EQ(tiny.used(), 0u);
    // After moving back, the closed connection charges nothing. At the end of the block both
    // destructors return what they hold.
    queued.connection.setBudget(&budget);
    Endpointless holding;
    holding.connection.setLimits(charged);
    holding.connection.setBudget(&budget);
    holding.connection.sendCommand(Command(std::string(5000, 'q')));
    EXPECT_GT(budget.used(), 5000u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// Each connection holds a share uncharged, so hogs that took the whole budget cannot
// starve a connection that holds little: it still takes a fragment and sends a reply,
// while a hog's next fragment beyond its share is refused.
TEST(Connection, HogsOfTheBudgetCannotStarveAConnectionThatHoldsLittle) {
  const size_t fragmentBytes = kMaxPacketPayload + kFragmentOverheadBytes;
  ConnectionLimits limits = kSignedInLimits;
  // Each connection may hold eight fragments uncharged, and the shared budget covers sixteen more.
  limits.unchargedBytes = 8 * fragmentBytes;
  TransportBudget budget(16 * fragmentBytes);
  Endpointless hogs[2], modest;
  FakeClient hogPeers[2], modestPeer;
  for (Endpointless* end : {&hogs[0], &hogs[1], &modest}) {
    end->connection.setLimits(limits);
    end->connection.setBudget(&budget);
  }
  // Behind a gap, the first hog holds its share and the whole budget, the second only
  // its share.
  const size_t held[2] = {8 + 16, 8};
  for (int h = 0; h < 2; ++h) {
    std::vector<Bytes> packets;
    for (int i = 0; i < 30; ++i) packets.push_back(fullFragment(hogPeers[h]));
    for (size_t i = 1; i < packets.size(); ++i) hogs[h].connection.receive(packets[i]);
    EXPECT_EQ(hogs[h].connection.reorderedCount(0), held[h]);
  }
  EXPECT_EQ(budget.used(), budget.limit());

  const Bytes start = fullFragment(modestPeer);
  const Bytes end = modestPeer.packet(PacketType::Command, Bytes{'e', 'n', 'd'});
  // The modest connection holds this fragment, and later the three-fragment reply, within its
  // uncharged share, so the full budget does not touch it.
  modest.connection.receive(start);
  modest.connection.receive(end);
  ASSERT_EQ(modest.commands.size(), 1u);
  modest.connection.sendCommand(Command(std::string(3 * kMaxPacketPayload, 'r')));
  EXPECT_TRUE(modest.closeReasons.empty());
  EXPECT_GT(modest.connection.sendQueueBytes(), 3 * kMaxPacketPayload);
  EXPECT_EQ(budget.used(), budget.limit());

  // Moving to the stricter limits charges what the share no longer covers.
  ConnectionLimits noShare = limits;
  noShare.unchargedBytes = 0;
  // Without a share, everything it holds must be charged, and the full budget cannot take it.
  modest.connection.setLimits(noShare);
  EXPECT_EQ(modest.closeReasons, (std::vector<std::string>{"transport budget exhausted"}));
  EXPECT_EQ(budget.used(), budget.limit());
  hogs[0].connection.close("gone");
  hogs[1].connection.close("gone");
  EXPECT_EQ(budget.used(), 0u);
}

// A command with one argument too many is delivered as the empty Command, and the connection stays
// open for the next.
TEST(Connection, CommandOverTheArgumentCapsArrivesAsTheEmptyCommand) {
  Endpointless end;
  FakeClient peer;
  std::string flood = "chat";
  // The command word plus kMaxCommandTokens + 1 arguments.
  for (size_t i = 0; i <= kMaxCommandTokens; ++i) flood += " a";
  for (const Bytes& fragment : peer.command(flood)) end.connection.receive(fragment);
  for (const Bytes& fragment : peer.command("chat msg=hi")) end.connection.receive(fragment);
  EXPECT_EQ(end.commands, (std::vector<Command>{Command(), Command::fromText("chat msg=hi")}));
  EXPECT_FALSE(end.connection.isClosed());
}

TEST(Connection, ReassemblesUpToOneMebibyteAndClosesBeyond) {
  for (const size_t size : {kMaxCommandBytes, kMaxCommandBytes + 1}) {
    SCOPED_TRACE(size);
    Endpointless end;
    FakeClient peer;
    const std::string text(size, 'm');
    // Fragments are fed until the text ends or the connection closes, so the larger case stops at
    // the close.
    for (size_t offset = 0; offset < size && !end.connection.isClosed();
         offset += kMaxPacketPayload) {
      const size_t length = std::min(kMaxPacketPayload, size - offset);
      const bool last = offset + length == size;
      end.connection.receive(peer.packet(
          PacketType::Command, Bytes(text.begin() + offset, text.begin() + offset + length),
          last ? 0 : FLAG_MORE_FRAGMENTS));
    }
    if (size == kMaxCommandBytes) {
      ASSERT_EQ(end.commands.size(), 1u);
      EXPECT_EQ(end.commands[0].name().size(), size);
      EXPECT_FALSE(end.connection.isClosed());
    } else {
      EXPECT_TRUE(end.commands.empty());
      EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"oversized command"}));
    }
  }
}

// A command over kMaxCommandBytes is refused before anything is sealed, and the connection closes.
TEST(Connection, RefusesToSendACommandThePeerCouldNotReassemble) {
  Endpointless end;
  end.connection.sendCommand(Command(std::string(kMaxCommandBytes + 1, 'm')));
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"oversized command"}));
  EXPECT_TRUE(end.sender.sent.empty());
}

TEST(Connection, ClosesWhenACommandFindsTheSendWindowFull) {
  Endpointless end;
  // 1,023 one-packet commands, then one of five packets, make 1,028 in flight. The window is
  // checked only as each command starts.
  for (int i = 0; i < 1023; ++i) end.connection.sendCommand(Command("c"));
  // The window is checked once per command, so a long one may go past it.
  end.connection.sendCommand(Command(std::string(5000, 'L')));
  EXPECT_FALSE(end.connection.isClosed());
  EXPECT_EQ(end.connection.inFlightCount(0), 1028u);
  // Stream 1 has its own window.
  end.connection.sendCommand(Command("other"), 1);
  EXPECT_EQ(end.connection.inFlightCount(1), 1u);

  const size_t sentBefore = end.sender.sent.size();
  // With stream 0 past its window, the next command closes the connection and nothing more is
  // sent.
  end.connection.sendCommand(Command("one too many"));
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"send window overflow"}));
  EXPECT_EQ(end.sender.sent.size(), sentBefore);
}

TEST(Connection, PacketIdWrapMovesToTheNextGeneration) {
  LossyWire wire(9);
  // Counters at 65,534 give the three commands sequences 65,534, 65,535 and 65,536, and the last
  // wraps to packet id 0.
  wire.server.setCountersForTest(65534);
  wire.client.setCountersForTest(65534);
  std::vector<Bytes> commands;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    if (peekHeader(datagram)->type == PacketType::Command)
      commands.emplace_back(datagram.begin(), datagram.end());
    return false;
  });
  std::vector<Command> received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });
  const std::vector<Command> sent = {Command("a"), Command("b"), Command("c")};
  for (const Command& command : sent) wire.server.sendCommand(command);
  for (int i = 0; i < 50; ++i) wire.step(1);

  EXPECT_EQ(received, sent);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(peekHeader(commands[2])->packetId, 0);
  // Sequence 65,536 is sealed under generation 1, not 0.
  PacketHeader header;
  Bytes payload;
  const SessionKeys keys = clientTestKeys();
  EXPECT_FALSE(openPacket(commands[2], 0, kServerDirection, &keys, header, payload));
  EXPECT_TRUE(openPacket(commands[2], 1, kServerDirection, &keys, header, payload));
}

// When a counter has no value left, the connection closes rather than seal two packets with the
// same counter.
TEST(Connection, ClosesInsteadOfReusingANonceWhenACounterRunsOut) {
  struct Case {
    const char* what;
    uint32_t start;
    std::function<void(LossyWire&)> useLast;  // uses the last counter value
    std::function<void(LossyWire&)> needMore;
    bool serverCloses;
  };
  auto settle = [](LossyWire& wire) {
    for (int i = 0; i < 50; ++i) wire.step(1);
  };
  std::vector<Command> received;
  int heard = 0;
  int acks = 0;
  const std::vector<Case> cases = {
      {"command", UINT32_MAX,
       [&](LossyWire& wire) {
         wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });
         wire.server.sendCommand(Command("last"));
         settle(wire);
         EXPECT_EQ(received, (std::vector<Command>{Command("last")}));
         EXPECT_EQ(wire.server.inFlightCount(0), 0u);
       },
       [](LossyWire& wire) { wire.server.sendCommand(Command("one more")); }, true},
      {"command of several packets", UINT32_MAX - 1, [](LossyWire&) {},
       [](LossyWire& wire) { wire.server.sendCommand(Command(std::string(2500, 'x'))); }, true},
      {"voice", UINT32_MAX,
       [&](LossyWire& wire) {
         wire.client.setOnPacket([&](PacketType, std::span<const uint8_t>) { ++heard; });
         wire.server.sendUnreliable(PacketType::Voice, Bytes{1});
         settle(wire);
         EXPECT_EQ(heard, 1);
       },
       [](LossyWire& wire) { wire.server.sendUnreliable(PacketType::Voice, Bytes{2}); }, true},
      {"ack", UINT32_MAX,
       [&](LossyWire& wire) {
         // The first ack is lost, so the resent command needs a second one.
         wire.toServer.setFilter([&](std::span<const uint8_t> datagram) {
           return peekHeader(datagram)->type == PacketType::Ack && ++acks == 1;
         });
         wire.server.sendCommand(Command("hello"));
         settle(wire);
         EXPECT_EQ(acks, 1);
       },
       [](LossyWire& wire) {
         while (wire.now < 700) wire.step(1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LossyWire wire(10);
    wire.server.setCountersForTest(c.start);
    wire.client.setCountersForTest(c.start);
    c.useLast(wire);
    ASSERT_FALSE(wire.server.isClosed());
    ASSERT_FALSE(wire.client.isClosed());

    const Connection& closing = c.serverCloses ? wire.server : wire.client;
    const Link& link = c.serverCloses ? wire.toClient : wire.toServer;
    // The closing side's link must carry nothing further after the counter runs out.
    const uint64_t sentBefore = link.sentCount();
    c.needMore(wire);
    EXPECT_EQ(closing.closeReason(), "packet counter exhausted");
    EXPECT_EQ(link.sentCount(), sentBefore);
  }

  // Pings run out the same way.
  LossyWire wire(11);
  // The first ping, at about 1 s, takes the last value. The next, at about 2 s, finds none and
  // closes the server.
  wire.server.setCountersForTest(UINT32_MAX);
  while (wire.now < 1500) wire.step(1);
  EXPECT_FALSE(wire.server.isClosed());
  while (wire.now < 2500) wire.step(1);
  EXPECT_EQ(wire.server.closeReason(), "packet counter exhausted");
}

}  // namespace
}  // namespace sondaline
