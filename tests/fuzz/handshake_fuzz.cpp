// Feeds the server's routing and handshake path datagrams from peers it does not know:
// raw bytes, handshake packets sealed as a client would seal them (Hello, Auth, any
// kind), and Auths that echo a real Challenge with a solved proof of work but carry
// fuzzer-chosen keys and signature. Between them the clock moves and the maintenance
// tick runs. Checks that no client is ever admitted, that every reply is a plaintext
// handshake packet within the datagram limit sent back to the address that asked, that
// every Challenge is signed by the server's identity and echoes the Hello's nonce, that
// no address gets more replies than its token bucket allows, and that the per-address
// tables never hold more entries than addresses were seen.

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "client/handshake.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

using Address = std::array<uint8_t, 16>;

struct Peer {
  Endpoint endpoint;
  std::optional<Address> key;  // what per-address limits count against; none for junk
};

Endpoint ipv6Endpoint(const Address& address, uint16_t port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  std::memcpy(v6.sin6_addr.s6_addr, address.data(), 16);
  Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &v6, sizeof(v6));
  endpoint.length = sizeof(v6);
  return endpoint;
}

Endpoint ipv4Endpoint(const std::array<uint8_t, 4>& address, uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  std::memcpy(&v4.sin_addr, address.data(), 4);
  Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &v4, sizeof(v4));
  endpoint.length = sizeof(v4);
  return endpoint;
}

Address mapped(const std::array<uint8_t, 4>& v4) {
  Address address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::copy(v4.begin(), v4.end(), address.begin() + 12);
  return address;
}

// The whole address for IPv4 (plain or mapped), the /64 prefix for other IPv6.
Address limitKey(const Address& address) {
  static const Address kMappedPrefix = mapped({0, 0, 0, 0});
  if (std::equal(address.begin(), address.begin() + 12, kMappedPrefix.begin())) return address;
  Address key{};
  std::copy(address.begin(), address.begin() + 8, key.begin());
  return key;
}

Peer ipv6Peer(const Address& address, uint16_t port) {
  return {ipv6Endpoint(address, port), limitKey(address)};
}

// Loopback and a documentation address in both forms, three IPv6 hosts of which two
// share a /64, and a peer of a family the server does not know.
std::vector<Peer> fixedPeers() {
  const Address v6a{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  Address v6b = v6a;
  v6b[15] = 0xff;
  v6b[8] = 0x42;
  const Address v6c{0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Endpoint unknownFamily;
  unknownFamily.address[0] = 1;  // AF_UNIX
  unknownFamily.length = 16;
  return {
      ipv6Peer(mapped({127, 0, 0, 1}), 5000),
      ipv6Peer(mapped({127, 0, 0, 1}), 5001),
      {ipv4Endpoint({192, 0, 2, 7}, 6000), mapped({192, 0, 2, 7})},
      ipv6Peer(mapped({192, 0, 2, 7}), 6001),
      ipv6Peer(v6a, 7000),
      ipv6Peer(v6b, 7001),
      ipv6Peer(v6c, 7002),
      {unknownFamily, std::nullopt},
      {Endpoint{}, std::nullopt},
  };
}

// Keeps every datagram the server sends.
class Recorder : public DatagramSender {
 public:
  struct Sent {
    Endpoint to;
    Bytes bytes;
  };
  bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) override {
    sent.push_back({to, Bytes(bytes.begin(), bytes.end())});
    return true;
  }
  std::vector<Sent> sent;
};

// One database for the whole process; the handshake only reads settings and bans.
struct Environment {
  Environment() {
    if (dir.path().empty() || !store.open(dir.path() + "handshake.db")) __builtin_trap();
  }
  test::TempDir dir;
  Store store;
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

Bytes sealHandshake(uint8_t flags, uint16_t packetId, uint16_t clientId,
                    std::span<const uint8_t> payload) {
  Bytes datagram;
  if (!sealPacket(PacketType::Handshake, flags, packetId, clientId, 0, kClientDirection, nullptr,
                  payload, datagram)) {
    datagram.clear();
  }
  return datagram;
}

void appendBytes(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Pads a fuzzer slice to `size` bytes so a message reaches the checks behind the
// length test.
void appendPadded(Bytes& out, std::span<const uint8_t> bytes, size_t size) {
  appendBytes(out, bytes.first(std::min(size, bytes.size())));
  out.resize(out.size() + (size - std::min(size, bytes.size())), 0);
}

}  // namespace
}  // namespace sondaline

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sondaline;
  static Environment environment;
  static const std::vector<Peer> peers = fixedPeers();

  int64_t now = 5'000'000;
  Recorder recorder;
  ServerOptions options;
  options.monotonic = [&now] { return now; };
  options.sender = &recorder;
  Server server(environment.store, options);
  const auto lock = server.lockForTest();
  if (!server.prepareKeys()) return 0;
  const Bytes serverIdentity = server.identity().publicKey;

  test::FuzzInput input(data, size);
  std::set<Address> keysSeen;
  std::map<Address, int64_t> firstSeen;  // per limit key: the first handshake packet's time
  std::map<Address, int64_t> replies;
  // The Challenge most recently sent, with the peer it went to.
  std::optional<HandshakeChallenge> lastChallenge;

  while (!input.empty()) {
    const uint8_t op = input.byte();
    Peer peer = peers[input.byte() % peers.size()];
    if (op & 0x80) {  // any IPv6 address, mapped IPv4 included
      Address address{};
      const auto chosen = input.bytes(16);
      std::copy(chosen.begin(), chosen.end(), address.begin());
      peer = ipv6Peer(address, input.u16());
    }

    Bytes datagram;
    switch (op % 5) {
      case 0:  // raw bytes
        appendBytes(datagram, input.bytes(input.u16() % 1400));
        break;
      case 1: {  // a Hello, usually of the server's version
        Bytes hello{0};
        const uint32_t version = (op & 8) ? input.u32() : kProtocolVersion;
        for (int shift = 24; shift >= 0; shift -= 8) hello.push_back(uint8_t(version >> shift));
        appendPadded(hello, input.bytes(16), 16);
        appendBytes(hello, input.bytes(input.byte() % 8));
        datagram = sealHandshake((op & 0x10) ? input.byte() & 0xF0 : FLAG_PLAINTEXT, input.u16(),
                                 input.u16(), hello);
        break;
      }
      case 2: {  // an Auth of fuzzer bytes
        Bytes auth{2};
        appendPadded(auth, input.bytes(208), 208);
        datagram = sealHandshake(FLAG_PLAINTEXT, 0, 0, auth);
        break;
      }
      case 3: {  // an Auth answering the last Challenge, with keys the fuzzer chose
        if (!lastChallenge) continue;
        Bytes auth{2};
        appendBytes(auth, lastChallenge->clientNonce);
        appendBytes(auth, lastChallenge->serverNonce);
        appendBytes(auth, lastChallenge->cookie);
        uint64_t work = solveProofOfWork(lastChallenge->cookie, lastChallenge->difficulty);
        if (op & 8) work ^= 1;  // usually no longer a solution
        for (int shift = 56; shift >= 0; shift -= 8) auth.push_back(uint8_t(work >> shift));
        appendPadded(auth, input.bytes(136), 136);  // key exchange, identity, signature
        datagram = sealHandshake(FLAG_PLAINTEXT, 0, 0, auth);
        break;
      }
      case 4: {  // time passes; the tick evicts idle buckets and rotates keys
        now += int64_t{input.u16()} * ((op & 8) ? 100 : 1);
        server.maintenanceTick(now);
        check(server.limits().handshakeLimiter().size() <= keysSeen.size());
        continue;
      }
    }
    if (datagram.empty()) continue;
    if (peer.key) keysSeen.insert(*peer.key);
    const std::optional<PacketHeader> header = peekHeader(datagram);
    if (peer.key && header && header->type == PacketType::Handshake) {
      firstSeen.emplace(*peer.key, now);
    }

    const size_t before = recorder.sent.size();
    server.routeDatagram(peer.endpoint, datagram);

    check(server.clients().empty() && server.clients().endpoints().empty());
    check(server.limits().handshakeLimiter().size() <= keysSeen.size());
    check(server.limits().handshakeLimiter().size() <= kAddressTableCapacity);
    check(server.limits().passwordLimiter().size() == 0);  // nobody signed in to check a password
    check(recorder.sent.size() - before <= 1);             // one reply per datagram at most
    for (size_t i = before; i < recorder.sent.size(); ++i) {
      const Recorder::Sent& reply = recorder.sent[i];
      // Only to the asker, only where limits can count it, only handshake packets.
      check(reply.to == peer.endpoint && peer.key.has_value());
      check(reply.bytes.size() <= kMaxDatagramSize);
      const std::optional<PacketHeader> sent = peekHeader(reply.bytes);
      check(sent && sent->type == PacketType::Handshake && (sent->flags & FLAG_PLAINTEXT) != 0);
      const std::optional<Bytes> payload = openHandshakePacket(reply.bytes);
      check(payload && !payload->empty());
      if ((*payload)[0] == 1) {
        const std::optional<HandshakeChallenge> challenge = parseChallenge(*payload);
        check(challenge && challengeSignatureValid(*challenge));
        check(challenge->serverIdentity == serverIdentity);
        check(datagram.size() >= kPacketHeaderEnd + 21 &&
              std::equal(challenge->clientNonce.begin(), challenge->clientNonce.end(),
                         datagram.begin() + kPacketHeaderEnd + 5));
        lastChallenge = challenge;
      } else {
        check(parseReject(*payload).has_value());
      }
      // The token bucket: a burst, then the refill rate.
      const int64_t elapsed = now - firstSeen.at(*peer.key);
      check(++replies[*peer.key] <= kHandshakeBurst + kHandshakeRatePerSecond * elapsed / 1000 + 1);
    }
  }
  return 0;
}
