// Drives one Connection with arbitrary datagrams, clock steps and sends. Random bytes
// rarely pass the check value or the AEAD, so most records are sealed here first, as
// the peer would seal them, with fuzzer-chosen type, flags, counter and payload.
// With keys, checks that no voice datagram is ever delivered twice. Without keys the
// check does not hold: a plaintext packet carries only the low 16 bits of its counter,
// so the same bytes can pass again as a later generation once the window has moved on.
// Always checks that what the connection holds stays within its limits, that a shared
// budget is charged exactly what goes beyond the uncharged share, and that everything
// comes back on close and on destruction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "protocol/connection.h"
#include "protocol/packet.h"
#include "protocol/transport_budget.h"
#include "tests/fuzz/fuzz_input.h"

namespace sondaline {
namespace {

class NullSender : public DatagramSender {
 public:
  bool sendTo(const Endpoint&, std::span<const uint8_t>) override { return true; }
};

// What the server transmits the client receives, and vice versa.
const SessionKeys kServerKeys{Bytes(32, 0x22), Bytes(32, 0x11)};
const SessionKeys kClientKeys{Bytes(32, 0x11), Bytes(32, 0x22)};

}  // namespace
}  // namespace sondaline

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sondaline;
  test::FuzzInput input(data, size);
  const uint8_t mode = input.byte();
  const bool serverRole = (mode & 1) != 0;
  const bool keyed = (mode & 2) != 0;

  int64_t now = 0;
  NullSender sender;
  // Small enough for fuzzed traffic to run into it.
  TransportBudget budget(64 * 1024);
  // Declared after the budget, so destroyed before it, as the contract asks.
  auto owned = std::make_unique<Connection>(sender, Endpoint{}, serverRole, [&now] { return now; });
  Connection& connection = *owned;
  if ((mode & 8) != 0) connection.setLimits(kBeforeSignInLimits);
  const bool shared = (mode & 16) != 0;
  if (shared) connection.setBudget(&budget);
  const auto checkHeld = [&] {
    const ConnectionLimits& limits = connection.limits();
    // The budget is charged with what goes beyond the connection's uncharged share.
    const size_t held = connection.bufferedBytes();
    const size_t charged = held > limits.unchargedBytes ? held - limits.unchargedBytes : 0;
    if (connection.reorderedBytes() > limits.reorderBytes ||
        connection.sendQueueBytes() > limits.sendQueueBytes ||
        (shared && budget.used() != charged) ||
        (connection.isClosed() && connection.bufferedBytes() != 0)) {
      __builtin_trap();
    }
  };
  if (keyed) connection.setKeys(serverRole ? kServerKeys : kClientKeys);
  const SessionKeys& peerKeys = serverRole ? kClientKeys : kServerKeys;
  const uint8_t peerDirection = serverRole ? kClientDirection : kServerDirection;
  if ((mode & 4) != 0) connection.setCountersForTest(0xFFFFFF00u);
  // Replies from inside the callback exercise sends during a receive.
  connection.setOnCommand([&connection](const Command& command) {
    if (command.name().size() % 3 == 0) connection.sendCommand(Command("reply"));
  });
  int voiceHeard = 0;
  connection.setOnPacket([&voiceHeard](PacketType, std::span<const uint8_t>) { ++voiceHeard; });
  std::set<Bytes> voiceDelivered;
  // A replayed voice packet must not be relayed again.
  const auto receive = [&](std::span<const uint8_t> datagram) {
    const int before = voiceHeard;
    connection.receive(datagram);
    if (keyed && voiceHeard != before &&
        !voiceDelivered.emplace(datagram.begin(), datagram.end()).second) {
      __builtin_trap();
    }
  };

  while (!input.empty()) {
    const uint8_t op = input.byte();
    switch (op % 4) {
      case 0: {  // a raw datagram
        const size_t high = input.byte();
        const size_t length = (high << 8 | input.byte()) % 1400;
        receive(input.bytes(length));
        break;
      }
      case 1: {  // a packet sealed as the peer would seal it
        const auto type = static_cast<PacketType>(input.byte() % kPacketTypeCount);
        const uint8_t flags = input.byte();
        const uint32_t counter = input.u32();
        const auto payload = input.bytes(size_t{input.byte()} * 5);
        Bytes datagram;
        if (sealPacket(type, flags, static_cast<uint16_t>(counter), 0, counter >> 16, peerDirection,
                       keyed ? &peerKeys : nullptr, payload, datagram)) {
          receive(datagram);
        }
        break;
      }
      case 2:  // time passes
        now += int64_t{input.byte()} * 97;
        connection.service();
        break;
      case 3: {  // local sends
        const auto text = input.bytes(size_t{input.byte()} * 23);
        // Signing in raises the limits.
        if ((op & 0xE0) == 0xE0) connection.setLimits(kSignedInLimits);
        if ((op & 4) != 0) {
          connection.sendUnreliable((op & 8) != 0 ? PacketType::Voice : PacketType::VoiceAlt, text);
        } else {
          connection.sendCommand(Command(asText(text)), (op >> 4) & 1);
        }
        break;
      }
    }
    checkHeld();
  }
  owned.reset();
  if (budget.used() != 0) __builtin_trap();
  return 0;
}
