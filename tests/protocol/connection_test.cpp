#include "protocol/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/protocol/lossy_wire.h"

namespace sondaline {
namespace {

// Keeps every datagram a Connection sends, with the time it was sent.
class RecordingSender : public DatagramSender {
 public:
  explicit RecordingSender(const int64_t& clock) : clock_(clock) {}
  bool sendTo(const Endpoint&, std::span<const uint8_t> bytes) override {
    sent.push_back({clock_, Bytes(bytes.begin(), bytes.end())});
    return true;
  }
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
  Bytes packet(PacketType type, const Bytes& payload, uint8_t flags = 0) {
    const uint32_t counter = counters[static_cast<size_t>(type)]++;
    Bytes out;
    EXPECT_TRUE(sealPacket(type, flags, static_cast<uint16_t>(counter), 0, counter >> 16,
                           kClientDirection, &keys, payload, out));
    return out;
  }
  SessionKeys keys = clientTestKeys();
  std::array<uint32_t, kPacketTypeCount> counters{};
};

// One server-role Connection with a recorder and a fake clock.
struct Endpointless {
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

Command numbered(const char* name, uint64_t stream, uint64_t index, std::string data) {
  Command command(name);
  command.setUint("stream", stream);
  command.setUint("n", index);
  command.set("data", data);
  return command;
}

TEST(Connection, DeliversEachCommandOnceAndInOrderUnderLossDuplicationAndReorder) {
  LossyWire wire(20240607);
  wire.setOptions({.dropRate = 0.2, .duplicateRate = 0.05, .reorderRate = 0.3});
  std::mt19937 rng(99);
  const std::string alphabet = "abcdefghij =|\\/\n\xC3\xA9";
  auto randomText = [&] {
    const int kind = std::uniform_int_distribution<>(0, 9)(rng);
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
  while ((total(received[0]) < kPerSide || total(received[1]) < kPerSide) && wire.now < 600000) {
    for (int side = 0; side < 2; ++side) {
      Connection& from = side == 0 ? wire.server : wire.client;
      for (int burst = 0; burst < 3 && queued[side] < kPerSide; ++burst) {
        const int stream = static_cast<int>(queued[side] % 2);
        if (from.inFlightCount(stream) > 300) break;
        sent[side][stream].push_back(
            numbered("msg", stream, sent[side][stream].size(), randomText()));
        from.sendCommand(sent[side][stream].back(), stream);
        ++queued[side];
      }
    }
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

TEST(Connection, DeliversEverythingWhenTheReorderBufferRunsFull) {
  LossyWire wire(4242);
  // Lighter loss than above: packets refused by a full buffer back off like lost ones,
  // and the burst must still finish inside the 30 s delivery limit.
  wire.setOptions({.dropRate = 0.05, .duplicateRate = 0.05, .reorderRate = 0.3});
  // The burst's first packet loses its first three transmissions, so the rest piles
  // up behind it until the reorder buffer is full.
  int firstAttempts = 0;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    const auto header = peekHeader(datagram);
    return header->type == PacketType::Command && header->packetId == 0 && ++firstAttempts <= 3;
  });
  std::vector<Command> sent, received;
  wire.client.setOnCommand([&](const Command& command) { received.push_back(command); });

  // 1,023 one-packet commands and one of about 150 packets, as one burst.
  for (size_t i = 0; i < 1023; ++i) {
    sent.push_back(numbered("burst", 0, i, std::string(i % 1000, 'b')));
  }
  sent.push_back(numbered("burst", 0, 1023, std::string(150 * kMaxPacketPayload, 'L')));
  for (const Command& command : sent) wire.server.sendCommand(command);
  ASSERT_GT(wire.server.inFlightCount(0), 1100u);

  size_t maxBuffered = 0;
  while (received.size() < sent.size() && wire.now < 120000) {
    wire.step(10);
    maxBuffered = std::max(maxBuffered, wire.client.reorderedCount(0));
  }

  EXPECT_EQ(maxBuffered, kReorderBufferLimit);
  EXPECT_FALSE(wire.server.isClosed()) << wire.server.closeReason();
  EXPECT_FALSE(wire.client.isClosed()) << wire.client.closeReason();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(Connection, FullReorderBufferDoesNotAckDroppedPacket) {
  int64_t now = 0;
  RecordingSender serverOut(now), clientOut(now);
  Connection server(serverOut, Endpoint{}, true, [&] { return now; });
  Connection client(clientOut, Endpoint{}, false, [&] { return now; });
  server.setKeys(serverTestKeys());
  client.setKeys(clientTestKeys());
  std::vector<Command> received;
  client.setOnCommand([&](const Command& command) { received.push_back(command); });

  // 1,023 one-packet commands, then one of five packets: sequences 0 to 1,027.
  std::vector<Command> sent;
  for (int i = 0; i < 1023; ++i) sent.push_back(numbered("c", 0, i, ""));
  sent.push_back(numbered("long", 0, 1023, std::string(5000, 'L')));
  for (const Command& command : sent) server.sendCommand(command);
  ASSERT_FALSE(server.isClosed());
  ASSERT_EQ(serverOut.sent.size(), 1028u);

  // Sequence 0 is lost: 1 to 1,024 fill the reorder buffer, 1,025 to 1,027 find it full.
  for (size_t i = 1; i < serverOut.sent.size(); ++i) client.receive(serverOut.sent[i].datagram);
  EXPECT_EQ(client.reorderedCount(0), kReorderBufferLimit);
  for (const auto& [at, datagram] : clientOut.sent) server.receive(datagram);
  // Only what was kept is acknowledged; the rest stays in flight and is resent.
  EXPECT_EQ(server.inFlightCount(0), 4u);
  EXPECT_TRUE(received.empty());

  clientOut.sent.clear();
  client.receive(serverOut.sent[0].datagram);
  for (const auto& [at, datagram] : clientOut.sent) server.receive(datagram);
  EXPECT_EQ(received.size(), 1023u);
  EXPECT_EQ(server.inFlightCount(0), 3u);

  serverOut.sent.clear();
  now = 600;
  server.service();
  ASSERT_EQ(serverOut.ofType(PacketType::Command).size(), 3u);
  for (const Bytes& datagram : serverOut.ofType(PacketType::Command)) client.receive(datagram);
  EXPECT_TRUE(received == sent);
}

TEST(Connection, KeepsRoomForThePacketsThatFillTheGap) {
  Endpointless end;
  FakeClient peer;
  std::vector<Bytes> packets;
  for (int i = 0; i < 1026; ++i) packets.push_back(peer.packet(PacketType::Command, Bytes{'c'}));

  // 0 and 1 are late. 1,025 lies beyond the 1,024 sequences after the expected one and
  // is refused unacknowledged, which keeps a place for 1.
  for (size_t i = 2; i < packets.size(); ++i) end.connection.receive(packets[i]);
  EXPECT_EQ(end.connection.reorderedCount(0), 1023u);
  end.connection.receive(packets[1]);
  EXPECT_EQ(end.connection.reorderedCount(0), 1024u);
  end.connection.receive(packets[0]);
  EXPECT_EQ(end.commands.size(), 1025u);

  const std::vector<uint32_t> acked = ackedSequences(end.sender);
  EXPECT_EQ(std::count(acked.begin(), acked.end(), 1025u), 0);
  EXPECT_EQ(acked.size(), 1025u);
}

TEST(Connection, ThreePacketCommandArrivesWholeInAnyOrder) {
  int64_t now = 0;
  RecordingSender out(now);
  Connection server(out, Endpoint{}, true, [&] { return now; });
  server.setKeys(serverTestKeys());
  const Command first("first");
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

TEST(Connection, RepeatedPacketIsAckedEachTimeAndDeliveredOnce) {
  // In order, and ahead of a gap (held in the reorder buffer).
  for (const uint32_t sequence : {0u, 3u}) {
    SCOPED_TRACE(sequence);
    Endpointless end;
    FakeClient peer;
    peer.counters[static_cast<size_t>(PacketType::Command)] = sequence;
    const Bytes datagram = peer.packet(PacketType::Command, Bytes{'h', 'i'});
    end.connection.receive(datagram);
    end.connection.receive(datagram);
    EXPECT_EQ(ackedSequences(end.sender), (std::vector<uint32_t>{sequence, sequence}));
    EXPECT_EQ(end.commands.size(), sequence == 0 ? 1u : 0u);
    EXPECT_EQ(end.connection.reorderedCount(0), sequence == 0 ? 0u : 1u);
  }
}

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
  EXPECT_EQ(wire.server.inFlightCount(0), 0u);

  // The stream carries on normally after it.
  wire.server.sendCommand(Command("next"));
  for (int i = 0; i < 50; ++i) wire.step(1);
  EXPECT_EQ(received, (std::vector<Command>{Command("next")}));
}

TEST(Connection, ResendsOnBackoffScheduleThenReportsDeliveryFailure) {
  Endpointless end;
  FakeClient peer;
  end.connection.sendCommand(Command("hello"));
  // The peer stays in touch with pings but never acknowledges.
  while (!end.connection.isClosed() && end.now < 40000) {
    ++end.now;
    if (end.now % 1000 == 0) {
      end.connection.receive(peer.packet(PacketType::Ping, bigEndian(end.now, 8)));
    }
    end.connection.service();
  }

  std::vector<int64_t> times;
  for (const auto& [at, datagram] : end.sender.sent) {
    if (peekHeader(datagram)->type != PacketType::Command) continue;
    times.push_back(at);
    EXPECT_EQ(datagram, end.sender.ofType(PacketType::Command).front());
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<int64_t>{600, 1536, 2457, 3932, 5000, 5000, 5000, 5000}));
  // The next resend would be due at 33,525 ms, more than 30 s after the first send.
  EXPECT_EQ(end.now, 33525);
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"packet delivery failed"}));
  EXPECT_EQ(end.connection.packetsSent(), 1u);
  EXPECT_EQ(end.connection.packetsResent(), 8u);
}

TEST(Connection, ClosesAfterThirtySecondsWithoutAPacketThatOpens) {
  Endpointless end;
  FakeClient peer;
  end.now = 20000;
  end.connection.receive(peer.packet(PacketType::Ping, bigEndian(1, 8)));
  EXPECT_EQ(end.connection.lastReceivedAt(), 20000);
  end.now = 40000;
  Bytes forged = peer.packet(PacketType::Ping, bigEndian(2, 8));
  forged.back() ^= 1;
  end.connection.receive(forged);  // does not count as hearing from the peer

  end.now = 50000;
  end.connection.service();
  EXPECT_FALSE(end.connection.isClosed());
  end.now = 50001;
  end.connection.service();
  EXPECT_TRUE(end.connection.isClosed());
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
  pong(bigEndian(10000 - 80, 8));
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 80.0);
  EXPECT_DOUBLE_EQ(end.connection.rttVariance(), 40.0);

  pong(bigEndian(10005, 8));               // from the future
  pong(Bytes{0, 0, 0});                    // too short
  pong(bigEndian(0x8000000000000000, 8));  // not a time our clock gives
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 80.0);

  pong(bigEndian(10000 - 160, 8));
  EXPECT_DOUBLE_EQ(end.connection.rttVariance(), 50.0);
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 90.0);
  EXPECT_EQ(end.connection.retransmitTimeout(0), 290);
}

TEST(Connection, AckOfAResentPacketGivesNoRoundTripSample) {
  Endpointless end;
  FakeClient peer;
  end.connection.sendCommand(Command("a"));
  end.connection.sendCommand(Command("b"));
  end.now = 600;
  end.connection.service();  // resends both
  end.now = 650;
  end.connection.receive(peer.packet(PacketType::Ack, bigEndian(0, 4)));
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 200.0);
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);

  end.connection.sendCommand(Command("c"));
  end.now = 700;
  end.connection.receive(peer.packet(PacketType::Ack, bigEndian(2, 4)));
  EXPECT_DOUBLE_EQ(end.connection.smoothedRtt(), 50.0);
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);
}

TEST(Connection, VoiceTravelsOnceWithItsTypeAndOnlyWithKeys) {
  LossyWire wire(6);
  std::vector<std::pair<PacketType, Bytes>> voice;
  wire.client.setOnPacket([&](PacketType type, std::span<const uint8_t> payload) {
    voice.emplace_back(type, Bytes(payload.begin(), payload.end()));
  });
  wire.server.sendUnreliable(PacketType::Voice, Bytes{1, 2, 3});
  wire.server.sendUnreliable(PacketType::VoiceAlt, Bytes{4});
  wire.server.sendUnreliable(PacketType::Command, Bytes{5});  // not a voice type
  wire.server.sendUnreliable(PacketType::Voice, Bytes(kMaxPacketPayload + 1, 6));
  for (int i = 0; i < 20; ++i) wire.step(1);
  EXPECT_EQ(voice, (std::vector<std::pair<PacketType, Bytes>>{{PacketType::Voice, {1, 2, 3}},
                                                              {PacketType::VoiceAlt, {4}}}));
  EXPECT_EQ(wire.toClient.sentCount(), 2u);

  // A lost voice packet stays lost.
  int voiceSends = 0;
  wire.toClient.setFilter([&](std::span<const uint8_t> datagram) {
    return peekHeader(datagram)->type == PacketType::Voice && ++voiceSends > 0;
  });
  wire.server.sendUnreliable(PacketType::Voice, Bytes{7});
  for (int i = 0; i < 5000; ++i) wire.step(1);
  EXPECT_EQ(voice.size(), 2u);
  EXPECT_EQ(voiceSends, 1);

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
    heard.push_back(payload[0] << 8 | payload[1]);
  });

  uint64_t deliveredBytes = 0;
  for (const uint32_t offset : {10u, 10u, 3u, 3u, 270u, 14u, 15u, 270u}) {
    const uint64_t before = end.connection.bytesReceived();
    end.connection.receive(voice[offset]);
    deliveredBytes += end.connection.bytesReceived() - before;
  }
  // 14 is new but 256 behind 270; 15 is 255 behind.
  EXPECT_EQ(heard, (std::vector<uint64_t>{10, 3, 270, 15}));
  EXPECT_EQ(deliveredBytes, 4 * voice[0].size());

  // A replayed ping is neither answered nor taken as a sign of life.
  const Bytes ping = peer.packet(PacketType::Ping, bigEndian(1, 8));
  end.now = 1000;
  end.connection.receive(ping);
  end.now = 2000;
  end.connection.receive(ping);
  EXPECT_EQ(end.sender.ofType(PacketType::Pong).size(), 1u);
  EXPECT_EQ(end.connection.lastReceivedAt(), 1000);
}

TEST(Connection, ForgedUnreliablePacketsDoNotMoveTheReplayWindow) {
  Endpointless end;
  FakeClient peer;
  FakeClient forger;  // seals with the wrong key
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

TEST(Connection, WithoutKeysCommandsAndAcksTravelInPlaintextAndNothingElse) {
  LossyWire wire(8, false);
  std::vector<uint8_t> typeBytes;
  auto record = [&](std::span<const uint8_t> datagram) {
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

TEST(Connection, RefusesPlaintextPacketsOnceKeysAreSet) {
  Endpointless end;
  for (const PacketType type :
       {PacketType::Command, PacketType::Ping, PacketType::Voice, PacketType::Handshake}) {
    Bytes datagram;
    ASSERT_TRUE(sealPacket(type, FLAG_PLAINTEXT, 0, 0, 0, kClientDirection, nullptr,
                           asBytes("hello"), datagram));
    end.connection.receive(datagram);
  }
  EXPECT_TRUE(end.commands.empty());
  EXPECT_TRUE(end.sender.sent.empty());
  EXPECT_EQ(end.connection.bytesReceived(), 0u);
}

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
  badType[20] = 0x0C;
  Bytes oversized = peer.packet(PacketType::Voice, Bytes{1});
  oversized.resize(kMaxDatagramSize + 1);
  FakeClient stranger;  // seals with the wrong key
  stranger.keys = serverTestKeys();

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
  EXPECT_EQ(end.connection.inFlightCount(0), 1u);
  // The only reply is the ack of the fragment.
  EXPECT_EQ(end.sender.sent.size(), 1u);
  EXPECT_EQ(ackedSequences(end.sender), (std::vector<uint32_t>{0}));
}

TEST(Connection, ReassemblesUpToOneMebibyteAndClosesBeyond) {
  for (const size_t size : {kMaxCommandBytes, kMaxCommandBytes + 1}) {
    SCOPED_TRACE(size);
    Endpointless end;
    FakeClient peer;
    const std::string text(size, 'm');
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

TEST(Connection, RefusesToSendACommandThePeerCouldNotReassemble) {
  Endpointless end;
  end.connection.sendCommand(Command(std::string(kMaxCommandBytes + 1, 'm')));
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"oversized command"}));
  EXPECT_TRUE(end.sender.sent.empty());
}

TEST(Connection, ClosesWhenACommandFindsTheSendWindowFull) {
  Endpointless end;
  for (int i = 0; i < 1023; ++i) end.connection.sendCommand(Command("c"));
  // The window is checked once per command, so a long one may go past it.
  end.connection.sendCommand(Command(std::string(5000, 'L')));
  EXPECT_FALSE(end.connection.isClosed());
  EXPECT_EQ(end.connection.inFlightCount(0), 1028u);
  // Stream 1 has its own window.
  end.connection.sendCommand(Command("other"), 1);
  EXPECT_EQ(end.connection.inFlightCount(1), 1u);

  const size_t sentBefore = end.sender.sent.size();
  end.connection.sendCommand(Command("one too many"));
  EXPECT_EQ(end.closeReasons, (std::vector<std::string>{"send window overflow"}));
  EXPECT_EQ(end.sender.sent.size(), sentBefore);
}

TEST(Connection, PacketIdWrapMovesToTheNextGeneration) {
  LossyWire wire(9);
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
    const uint64_t sentBefore = link.sentCount();
    c.needMore(wire);
    EXPECT_EQ(closing.closeReason(), "packet counter exhausted");
    EXPECT_EQ(link.sentCount(), sentBefore);
  }

  // Pings run out the same way.
  LossyWire wire(11);
  wire.server.setCountersForTest(UINT32_MAX);
  while (wire.now < 1500) wire.step(1);
  EXPECT_FALSE(wire.server.isClosed());
  while (wire.now < 2500) wire.step(1);
  EXPECT_EQ(wire.server.closeReason(), "packet counter exhausted");
}

}  // namespace
}  // namespace sondaline
