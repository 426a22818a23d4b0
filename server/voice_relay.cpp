#include "server/voice_relay.h"

#include <algorithm>
#include <array>

namespace sondaline {
namespace {

// Two header bytes, then one more header byte; audio follows. Only the header is an
// end-of-transmission marker.
constexpr size_t kVoiceHeaderBytes = 3;

}  // namespace

void relayVoice(ServerContext& context, Client& speaker, PacketType type,
                std::span<const uint8_t> payload) {
  if (!speaker.joined || speaker.leaving || !speaker.may(PermSpeak)) return;
  speaker.lastActivity = context.now();
  // Before anything is announced or copied: a flooding speaker costs a bucket check.
  if (!speaker.voicePackets.take(context.now())) return;
  if (payload.size() < kVoiceHeaderBytes) return;

  const bool talking = payload.size() > kVoiceHeaderBytes;
  if (talking != speaker.talking) {
    speaker.talking = talking;
    context.clients.announceTalking(speaker);
  }

  // Built once and sent to every listener: the speaker's clid goes in after byte 1.
  // The payload came out of one datagram, so it always fits this stack buffer. (A
  // full-size payload plus the clid no longer fits a packet; sendUnreliable drops it.)
  std::array<uint8_t, kMaxDatagramSize + 2> buffer;
  if (payload.size() + 2 > buffer.size()) return;
  std::copy(payload.begin(), payload.begin() + 2, buffer.begin());
  buffer[2] = static_cast<uint8_t>(speaker.clid >> 8);
  buffer[3] = static_cast<uint8_t>(speaker.clid & 0xFF);
  std::copy(payload.begin() + 2, payload.end(), buffer.begin() + 4);
  const std::span<const uint8_t> relayed(buffer.data(), payload.size() + 2);

  // The channel's members are exactly the joined clients there that are not leaving.
  // Sending changes no membership: a Connection that closes is reaped later.
  for (Client* listener : context.clients.members().of(speaker.cid())) {
    if (listener == &speaker || !listener->connection) continue;
    listener->connection->sendUnreliable(type, relayed);
  }
}

void handleSetStatus(Request& request) {
  Client& client = request.client();
  const Command& command = request.command();
  if (command.has("mic_muted")) client.micMuted = command.getBool("mic_muted");
  if (command.has("speakers_muted")) client.speakersMuted = command.getBool("speakers_muted");
  if (command.has("away")) client.away = command.getBool("away");
  request.clients().announceUser(client, 0);
}

}  // namespace sondaline
