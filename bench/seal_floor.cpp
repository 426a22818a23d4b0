/*
 * Measures the lowest relay cost: random keys seal one fixed relayed-size voice payload in a tight
 * loop, each result goes out with one sendto, and only this thread's CPU time is counted.
 */
#include "bench/seal_floor.h"

#include "bench/process_stats.h"
#include "bench/voice_payload.h"
#include "crypto/random.h"
#include "protocol/packet.h"
#include "protocol/udp_socket.h"

namespace sondaline {

FloorResult measureSealFloor(const std::vector<Endpoint>& listeners, uint64_t datagrams) {
  FloorResult result;
  UdpSocket socket;
  if (listeners.empty() || !socket.open("127.0.0.1", 0)) return result;
  SessionKeys keys;
  keys.receiveKey = randomBytes(kSessionKeySize);
  keys.transmitKey = randomBytes(kSessionKeySize);

  // The same bytes a listener gets from the server: 5 relayed header bytes + audio.
  VoiceStamp stamp;
  const Bytes sent = buildVoicePayload(stamp);
  // Rebuilds the relayed form from the sent payload: its first two bytes, two inserted bytes, then
  // the rest, so a 3-byte header becomes 5.
  Bytes relayed(sent.begin(), sent.begin() + 2);
  relayed.push_back(0x00);
  relayed.push_back(0x01);
  relayed.insert(relayed.end(), sent.begin() + 2, sent.end());

  Bytes datagram;
  // The clock brackets only the loop; key and payload setup are left out.
  const int64_t cpuBefore = threadCpuNanos();
  for (uint64_t i = 0; i < datagrams; ++i) {
    // The loop index supplies a fresh packet id, split into its low 16 bits and the bits above.
    if (!sealPacket(PacketType::Voice, 0, static_cast<uint16_t>(i), 1,
                    static_cast<uint32_t>(i >> 16), kServerDirection, &keys, relayed, datagram)) {
      // A sealing failure ends the loop, so datagrams counts only the sealed ones.
      break;
    }
    (void)socket.sendTo(listeners[i % listeners.size()], datagram);
    ++result.datagrams;
  }
  result.cpuNanos = threadCpuNanos() - cpuBefore;
  return result;
}

}  // namespace sondaline
