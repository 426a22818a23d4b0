/*
 * Runs real UDP sockets over loopback. It checks Endpoint text, equality and hashing, single and
 * batched sends and receives, and UdpSocket's closed and failure states. receive and receiveBatch
 * return -1 on a closed socket and 0 when nothing usable arrived. An oversized datagram is dropped
 * without hiding the next. sendBatch counts sent, refused and unsent datagrams and carries on past
 * refused ones. Each wait has a timeout, so a slow delivery does not hang a test.
 */
#include "protocol/udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/encoding.h"

namespace sondaline {
namespace {

// Equals the 1200-byte largest packet datagram. The 1500-byte sends below overflow it, and the
// 1200-byte ones fit exactly.
constexpr size_t kServerBuffer = 1200;

Endpoint mustResolve(const std::string& host, uint16_t port) {
  const std::optional<Endpoint> endpoint = resolveEndpoint(host, port);
  // A failed resolve is recorded as a failure but still returns an invalid Endpoint, so the caller
  // carries on.
  EXPECT_TRUE(endpoint.has_value()) << host;
  return endpoint.value_or(Endpoint{});
}

// Waits briefly for a datagram so loopback delivery delays cannot flake the test.
int receiveSoon(UdpSocket& socket, std::vector<uint8_t>& buffer, Endpoint& from) {
  // Returns 0 both when nothing arrived within two seconds and when receive dropped a datagram.
  if (!socket.waitReadable(2000)) return 0;
  return socket.receive(buffer.data(), buffer.size(), from);
}

TEST(Endpoint, TextFormsShowMappedIPv4PlainAndIPv6InBrackets) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* address;
    const char* text;
  };
  // A mapped IPv4 address prints without the ::ffff: prefix and without brackets.
  const Case cases[] = {
      {"192.0.2.7", 50000, "192.0.2.7", "192.0.2.7:50000"},
      {"::ffff:198.51.100.1", 9987, "198.51.100.1", "198.51.100.1:9987"},
      {"2001:db8::1", 9987, "2001:db8::1", "[2001:db8::1]:9987"},
      {"::1", 1, "::1", "[::1]:1"},
  };
  for (const Case& c : cases) {
    const Endpoint endpoint = mustResolve(c.host, c.port);
    EXPECT_EQ(endpoint.addressText(), c.address) << c.host;
    EXPECT_EQ(endpoint.toText(), c.text) << c.host;
    EXPECT_EQ(endpoint.port(), c.port) << c.host;
  }
}

TEST(Endpoint, EmptyEndpointIsInvalidAndCannotBeSentTo) {
  const Endpoint none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.addressText(), "");
  EXPECT_EQ(none.toText(), "<invalid>");
  EXPECT_EQ(none.port(), 0);

  UdpSocket socket;
  ASSERT_TRUE(socket.open("", 0)) << socket.lastError();
  const uint8_t byte = 1;
  EXPECT_FALSE(socket.sendTo(none, {&byte, 1}));

  // Neither IPv4 nor IPv6: no address text.
  Endpoint other;
  // A 16-byte length whose first byte fits neither family still prints as invalid.
  other.address[0] = 0xEE;
  other.length = 16;
  EXPECT_EQ(other.toText(), "<invalid>");
}

TEST(Endpoint, PortMakesADifferentPeerAndHashFollowsEquality) {
  const Endpoint a = mustResolve("192.0.2.7", 50000);
  const Endpoint sameAsA = mustResolve("192.0.2.7", 50000);
  const Endpoint otherPort = mustResolve("192.0.2.7", 50001);
  EXPECT_EQ(a, sameAsA);
  EXPECT_EQ(EndpointHash{}(a), EndpointHash{}(sameAsA));
  EXPECT_NE(a, otherPort);

  std::unordered_set<Endpoint, EndpointHash> peers{a, sameAsA, otherPort};
  // Three inserts leave two peers because a and sameAsA compare and hash equal.
  EXPECT_EQ(peers.size(), 2u);

  // Bytes past the length do not count.
  Endpoint padded = a;
  // Index 127 lies past length, so equality and the hash both ignore it.
  padded.address[127] = 0x55;
  EXPECT_EQ(padded, a);
  EXPECT_EQ(EndpointHash{}(padded), EndpointHash{}(a));
}

TEST(UdpSocket, ExchangesDatagramsOverIPv4AndIPv6Loopback) {
  UdpSocket server;
  UdpSocket client;
  ASSERT_TRUE(server.open("::", 0)) << server.lastError();
  ASSERT_TRUE(client.open("0.0.0.0", 0)) << client.lastError();
  ASSERT_NE(server.localPort(), 0);
  ASSERT_NE(server.localPort(), client.localPort());

  std::vector<uint8_t> buffer(kServerBuffer);
  for (const char* host : {"127.0.0.1", "::1"}) {
    const Endpoint to = mustResolve(host, server.localPort());
    const std::string payload = std::string("hello over ") + host;
    ASSERT_TRUE(client.sendTo(to, asBytes(payload))) << host;

    Endpoint from;
    const int length = receiveSoon(server, buffer, from);
    ASSERT_EQ(length, static_cast<int>(payload.size())) << host;
    EXPECT_EQ(asText({buffer.data(), static_cast<size_t>(length)}), payload);
    EXPECT_EQ(from.addressText(), host);
    EXPECT_EQ(from.port(), client.localPort());

    // The reply goes back to exactly the endpoint the datagram came from.
    ASSERT_TRUE(server.sendTo(from, asBytes("reply")));
    Endpoint replyFrom;
    EXPECT_EQ(receiveSoon(client, buffer, replyFrom), 5);
    EXPECT_EQ(replyFrom.port(), server.localPort());
  }
}

TEST(UdpSocket, DiscardsOversizedDatagramAndReceivesTheNext) {
  UdpSocket server;
  UdpSocket client;
  ASSERT_TRUE(server.open("127.0.0.1", 0)) << server.lastError();
  ASSERT_TRUE(client.open("", 0)) << client.lastError();
  const Endpoint to = mustResolve("127.0.0.1", server.localPort());

  const std::vector<uint8_t> big(1500, 0xAB);
  const std::vector<uint8_t> small(1200, 0xCD);
  ASSERT_TRUE(client.sendTo(to, big));
  ASSERT_TRUE(client.sendTo(to, small));

  std::vector<uint8_t> buffer(kServerBuffer);
  Endpoint from;
  // The 1500-byte datagram overflows the buffer. receive returns 0, leaves from invalid and sets
  // no error, and the exactly-1200-byte datagram then reads whole.
  EXPECT_EQ(receiveSoon(server, buffer, from), 0);
  EXPECT_FALSE(from.valid());
  EXPECT_TRUE(server.lastError().empty());

  EXPECT_EQ(receiveSoon(server, buffer, from), 1200);
  EXPECT_EQ(buffer, small);
  EXPECT_TRUE(from.valid());
}

TEST(UdpSocket, ReportsNothingWaitingAndClosedState) {
  UdpSocket socket;
  std::vector<uint8_t> buffer(16);
  Endpoint from;
  EXPECT_FALSE(socket.isOpen());
  // Closed gives -1 rather than 0, no port and no error text.
  EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), from), -1);
  EXPECT_FALSE(socket.waitReadable(0));
  EXPECT_EQ(socket.localPort(), 0);
  EXPECT_TRUE(socket.lastError().empty());

  ASSERT_TRUE(socket.open("", 0)) << socket.lastError();
  EXPECT_FALSE(socket.waitReadable(10));
  // Open but idle gives 0, not -1.
  EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), from), 0);

  socket.close();
  // Closing twice leaves the socket closed, and both receive and sendTo then fail.
  socket.close();
  EXPECT_FALSE(socket.isOpen());
  EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), from), -1);
  EXPECT_FALSE(socket.sendTo(mustResolve("127.0.0.1", 9), buffer));
}

TEST(UdpSocket, OpenFailuresSayWhyAndLeaveItClosed) {
  UdpSocket first;
  ASSERT_TRUE(first.open("", 0)) << first.lastError();

  UdpSocket second;
  EXPECT_FALSE(second.open("", first.localPort()));
  // rfind with position 0 tests that the error starts with "bind(): ".
  EXPECT_EQ(second.lastError().rfind("bind(): ", 0), 0u) << second.lastError();
  EXPECT_FALSE(second.isOpen());

  // An address that is not local to this machine.
  EXPECT_FALSE(second.open("192.0.2.1", 0));
  EXPECT_EQ(second.lastError().rfind("bind(): ", 0), 0u) << second.lastError();

  EXPECT_FALSE(second.open("no such host.invalid", 0));
  EXPECT_EQ(second.lastError(), "cannot resolve bind address no such host.invalid");
  EXPECT_FALSE(second.isOpen());
}

TEST(UdpSocket, MoveKeepsOneOwnerOfTheHandle) {
  UdpSocket original;
  ASSERT_TRUE(original.open("", 0)) << original.lastError();
  const uint16_t port = original.localPort();

  UdpSocket moved(std::move(original));
  // Moving leaves the source closed, so only one object holds the handle.
  EXPECT_FALSE(original.isOpen());  // NOLINT(bugprone-use-after-move): checks the moved-from state
  EXPECT_EQ(moved.localPort(), port);

  UdpSocket assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.localPort(), port);
  EXPECT_FALSE(moved.isOpen());  // NOLINT(bugprone-use-after-move)
}

struct Arrival {
  Endpoint from;
  // A dropped datagram still takes a slot, so it appears here with empty text and an invalid
  // endpoint.
  std::string text;  // "" for a discarded datagram
};

struct Collected {
  std::vector<Arrival> arrivals;
  std::vector<int> batchSizes;  // what each receiveBatch call returned
};

// Calls receiveBatch until `expected` slots were filled or two seconds passed, so
// loopback delivery delays cannot flake a test.
Collected collect(UdpSocket& socket, ReceiveSlots& storage, size_t expected) {
  Collected collected;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (collected.arrivals.size() < expected && std::chrono::steady_clock::now() < deadline) {
    if (!socket.waitReadable(100)) continue;
    const int filled = socket.receiveBatch(storage.slots());
    collected.batchSizes.push_back(filled);
    // A 0 or -1 result adds nothing, and the loop keeps waiting until the deadline.
    if (filled <= 0) continue;
    for (const ReceivedDatagram& slot : storage.slots().first(static_cast<size_t>(filled))) {
      collected.arrivals.push_back({slot.from, asText(slot.bytes())});
    }
  }
  return collected;
}

TEST(UdpSocket, BatchReceiveFillsAtMostItsSlotsInOrder) {
  struct Case {
    size_t slots;
    size_t count;
  };
  // Few slots, and many: one call reads in growing chunks (8, then 128), which must
  // join up in order.
  const Case cases[] = {{4, 0}, {4, 4}, {4, 5}, {4, 9}, {40, 20}, {160, 150}};
  for (const auto& [slotCount, count] : cases) {
    SCOPED_TRACE(::testing::Message() << slotCount << " slots, " << count << " datagrams");
    UdpSocket server;
    UdpSocket client;
    ASSERT_TRUE(server.open("127.0.0.1", 0)) << server.lastError();
    ASSERT_TRUE(client.open("127.0.0.1", 0)) << client.lastError();
    const Endpoint to = mustResolve("127.0.0.1", server.localPort());
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(client.sendTo(to, asBytes("datagram " + std::to_string(i))));
    }

    ReceiveSlots storage(slotCount, kServerBuffer);
    const Collected collected = collect(server, storage, count);
    ASSERT_EQ(collected.arrivals.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(collected.arrivals[i].text, "datagram " + std::to_string(i));
      EXPECT_EQ(collected.arrivals[i].from.port(), client.localPort());
    }
    for (const int filled : collected.batchSizes) EXPECT_LE(filled, static_cast<int>(slotCount));
    // Each call fills at most slotCount slots, so at least ceil(count / slots) calls are needed: 9
    // datagrams on 4 slots take three or more. For zero datagrams, collect never reads.
    EXPECT_GE(collected.batchSizes.size(), (count + slotCount - 1) / slotCount);

    // Drained: nothing more, and no slots means no read.
    EXPECT_EQ(server.receiveBatch(storage.slots()), 0);
    // An empty slot span returns 0 without an error.
    EXPECT_EQ(server.receiveBatch({}), 0);
    EXPECT_TRUE(server.lastError().empty()) << server.lastError();
  }
}

TEST(UdpSocket, BatchesKeepEachDatagramsEndpointForMappedIPv4AndIPv6) {
  UdpSocket server;
  UdpSocket overIPv4;
  UdpSocket overIPv6;
  ASSERT_TRUE(server.open("::", 0)) << server.lastError();
  ASSERT_TRUE(overIPv4.open("127.0.0.1", 0)) << overIPv4.lastError();
  ASSERT_TRUE(overIPv6.open("::1", 0)) << overIPv6.lastError();

  // Interleaved, so a slot that kept an earlier slot's address would show.
  ASSERT_TRUE(overIPv4.sendTo(mustResolve("127.0.0.1", server.localPort()), asBytes("v4 first")));
  ASSERT_TRUE(overIPv6.sendTo(mustResolve("::1", server.localPort()), asBytes("v6 first")));
  ASSERT_TRUE(overIPv4.sendTo(mustResolve("127.0.0.1", server.localPort()), asBytes("v4 second")));
  ASSERT_TRUE(overIPv6.sendTo(mustResolve("::1", server.localPort()), asBytes("v6 second")));

  ReceiveSlots storage(8, kServerBuffer);
  const Collected collected = collect(server, storage, 4);
  ASSERT_EQ(collected.arrivals.size(), 4u);
  std::vector<OutgoingDatagram> replies;
  std::vector<std::string> replyTexts;
  // reserve(4) means the four push_backs never reallocate, so no string moves after a reply took
  // its bytes.
  replyTexts.reserve(4);
  for (const Arrival& arrival : collected.arrivals) {
    // The text's prefix tells which sender, so the check does not rely on arrival order across the
    // two sockets.
    const bool v4 = arrival.text.rfind("v4", 0) == 0;
    EXPECT_EQ(arrival.from.addressText(), v4 ? "127.0.0.1" : "::1") << arrival.text;
    EXPECT_EQ(arrival.from.port(), (v4 ? overIPv4 : overIPv6).localPort()) << arrival.text;
    replyTexts.push_back("re: " + arrival.text);
    replies.push_back({arrival.from, asBytes(replyTexts.back())});
  }

  // One batch answers both families, each reply to exactly its datagram's sender.
  const BatchSendResult result = server.sendBatch(replies);
  EXPECT_EQ(result.sent, 4u) << server.lastError();
  std::vector<uint8_t> buffer(kServerBuffer);
  for (UdpSocket* client : {&overIPv4, &overIPv6}) {
    const std::string family = client == &overIPv4 ? "v4" : "v6";
    // Each client must get its two replies in the order the batch listed them.
    for (const char* which : {" first", " second"}) {
      Endpoint from;
      const int length = receiveSoon(*client, buffer, from);
      ASSERT_GT(length, 0) << family << which;
      EXPECT_EQ(asText({buffer.data(), static_cast<size_t>(length)}), "re: " + family + which);
      EXPECT_EQ(from.port(), server.localPort());
    }
  }
}

TEST(UdpSocket, BatchSendSkipsRefusedDatagramsAndSendsTheRest) {
  UdpSocket server;
  UdpSocket client;
  ASSERT_TRUE(server.open("127.0.0.1", 0)) << server.lastError();
  ASSERT_TRUE(client.open("127.0.0.1", 0)) << client.lastError();
  const Endpoint to = mustResolve("127.0.0.1", server.localPort());

  // Longer than any UDP datagram: the system stops the batch there (on Linux the first
  // call returns 2), and the rest must still go out.
  const std::vector<uint8_t> tooLong(70'000, 0xEE);
  const std::vector<OutgoingDatagram> batch = {
      {to, asBytes("zero")}, {to, asBytes("one")},
      {to, tooLong},         {Endpoint{}, asBytes("no address")},
      {to, asBytes("four")},
  };
  const BatchSendResult result = client.sendBatch(batch);
  // Only the 70 000-byte datagram and the one to an empty Endpoint are refused; the other three
  // arrive in their original order.
  EXPECT_EQ(result.sent, 3u);
  EXPECT_EQ(result.refused, 2u);
  EXPECT_EQ(result.unsent, 0u);
  // Refusals set lastError, yet the counts show the batch carried on.
  EXPECT_FALSE(client.lastError().empty());

  ReceiveSlots storage(8, kServerBuffer);
  const Collected collected = collect(server, storage, 3);
  ASSERT_EQ(collected.arrivals.size(), 3u);
  EXPECT_EQ(collected.arrivals[0].text, "zero");
  EXPECT_EQ(collected.arrivals[1].text, "one");
  EXPECT_EQ(collected.arrivals[2].text, "four");
}

TEST(UdpSocket, BatchReceiveDiscardsAnOversizedDatagramInItsSlot) {
  UdpSocket server;
  UdpSocket client;
  ASSERT_TRUE(server.open("127.0.0.1", 0)) << server.lastError();
  ASSERT_TRUE(client.open("", 0)) << client.lastError();
  const Endpoint to = mustResolve("127.0.0.1", server.localPort());
  const std::vector<uint8_t> big(1500, 0xAB);
  const std::string small(1200, 'c');
  ASSERT_TRUE(client.sendTo(to, big));
  ASSERT_TRUE(client.sendTo(to, asBytes(small)));

  ReceiveSlots storage(4, kServerBuffer);
  const Collected collected = collect(server, storage, 2);
  ASSERT_EQ(collected.arrivals.size(), 2u);
  // The oversized datagram keeps its slot as an empty arrival, and the next datagram fills the
  // following slot.
  EXPECT_EQ(collected.arrivals[0].text, "");
  EXPECT_FALSE(collected.arrivals[0].from.valid());
  EXPECT_EQ(collected.arrivals[1].text, small);
  EXPECT_TRUE(collected.arrivals[1].from.valid());
  EXPECT_TRUE(server.lastError().empty()) << server.lastError();
}

TEST(UdpSocket, ClosedSocketReadsNothingAndRefusesEveryDatagram) {
  UdpSocket socket;
  ReceiveSlots storage(2, 16);
  // A closed socket gives -1 and counts both datagrams as refused rather than unsent.
  EXPECT_EQ(socket.receiveBatch(storage.slots()), -1);
  const Endpoint to = mustResolve("127.0.0.1", 9);
  const std::vector<OutgoingDatagram> batch = {{to, asBytes("a")}, {to, asBytes("b")}};
  const BatchSendResult result = socket.sendBatch(batch);
  EXPECT_EQ(result.sent, 0u);
  EXPECT_EQ(result.refused, 2u);
}

TEST(SocketErrorText, EndsWithTheErrorNumber) {
  // A port in use gives a real error, whatever the platform's numbers are.
  UdpSocket first;
  ASSERT_TRUE(first.open("", 0)) << first.lastError();
  UdpSocket second;
  ASSERT_FALSE(second.open("", first.localPort()));
  // The regex needs "bind(): ", a one-line message and the error number in parentheses at the end.
  EXPECT_TRUE(std::regex_match(second.lastError(), std::regex("bind\\(\\): [^\n]+ \\([0-9]+\\)")))
      << second.lastError();
}

}  // namespace
}  // namespace sondaline
