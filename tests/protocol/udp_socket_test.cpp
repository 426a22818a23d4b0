#include "protocol/udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/encoding.h"

namespace sondaline {
namespace {

constexpr size_t kServerBuffer = 1200;

Endpoint mustResolve(const std::string& host, uint16_t port) {
  const std::optional<Endpoint> endpoint = resolveEndpoint(host, port);
  EXPECT_TRUE(endpoint.has_value()) << host;
  return endpoint.value_or(Endpoint{});
}

// Waits briefly for a datagram so loopback delivery delays cannot flake the test.
int receiveSoon(UdpSocket& socket, std::vector<uint8_t>& buffer, Endpoint& from) {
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
  EXPECT_EQ(peers.size(), 2u);

  // Bytes past the length do not count.
  Endpoint padded = a;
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
  EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), from), -1);
  EXPECT_FALSE(socket.waitReadable(0));
  EXPECT_EQ(socket.localPort(), 0);
  EXPECT_TRUE(socket.lastError().empty());

  ASSERT_TRUE(socket.open("", 0)) << socket.lastError();
  EXPECT_FALSE(socket.waitReadable(10));
  EXPECT_EQ(socket.receive(buffer.data(), buffer.size(), from), 0);

  socket.close();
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
  EXPECT_FALSE(original.isOpen());  // NOLINT(bugprone-use-after-move): checks the moved-from state
  EXPECT_EQ(moved.localPort(), port);

  UdpSocket assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.localPort(), port);
  EXPECT_FALSE(moved.isOpen());  // NOLINT(bugprone-use-after-move)
}

TEST(SocketErrorText, EndsWithTheErrorNumber) {
  // A port in use gives a real error, whatever the platform's numbers are.
  UdpSocket first;
  ASSERT_TRUE(first.open("", 0)) << first.lastError();
  UdpSocket second;
  ASSERT_FALSE(second.open("", first.localPort()));
  EXPECT_TRUE(std::regex_match(second.lastError(), std::regex("bind\\(\\): [^\n]+ \\([0-9]+\\)")))
      << second.lastError();
}

}  // namespace
}  // namespace sondaline
