#include "server/server.h"

namespace sondaline {
namespace {

constexpr int32_t kSpeakBit = 0;
// Two header bytes, then one more header byte; audio follows. Only the header is an
// end-of-transmission marker.
constexpr size_t kVoiceHeaderBytes = 3;

}  // namespace

void Server::relayVoice(Client& speaker, PacketType type, std::span<const uint8_t> payload) {
  if (!speaker.joined || speaker.leaving || !hasPermission(speaker, kSpeakBit)) return;
  speaker.lastActivity = clock_();
  if (payload.size() < kVoiceHeaderBytes) return;

  const bool talking = payload.size() > kVoiceHeaderBytes;
  if (talking != speaker.talking) {
    speaker.talking = talking;
    Command updated("userupdated");
    addUserFields(updated, speaker);
    sendToAll(updated, speaker.clid);
  }

  // Built once and sent to every listener: the speaker's clid goes in after byte 1.
  Bytes relayed;
  relayed.reserve(payload.size() + 2);
  relayed.insert(relayed.end(), payload.begin(), payload.begin() + 2);
  relayed.push_back(static_cast<uint8_t>(speaker.clid >> 8));
  relayed.push_back(static_cast<uint8_t>(speaker.clid & 0xFF));
  relayed.insert(relayed.end(), payload.begin() + 2, payload.end());

  for (auto& [clid, listener] : clients_) {
    if (clid == speaker.clid || !listener->joined || listener->leaving) continue;
    if (listener->cid != speaker.cid || !listener->connection) continue;
    listener->connection->sendUnreliable(type, relayed);
  }
}

void Server::handleSetStatus(Client& client, const Command& request) {
  if (request.has("mic_muted")) client.micMuted = request.getBool("mic_muted");
  if (request.has("speakers_muted")) client.speakersMuted = request.getBool("speakers_muted");
  if (request.has("away")) client.away = request.getBool("away");
  Command updated("userupdated");
  addUserFields(updated, client);
  sendToAll(updated, 0);
}

}  // namespace sondaline
