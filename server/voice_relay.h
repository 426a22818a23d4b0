#pragma once

#include <cstdint>
#include <span>

#include "protocol/packet.h"
#include "server/client.h"
#include "server/request.h"
#include "server/server_context.h"

namespace sondaline {

// The target of every client Connection's onPacket: forwards a voice packet to the
// speaker's channel with the speaker's clid added, and announces when the speaker
// starts or stops talking. Requires the server lock.
void relayVoice(ServerContext& context, Client& speaker, PacketType type,
                std::span<const uint8_t> payload);

// "setstatus": microphone, speakers and away, announced to everyone.
void handleSetStatus(Request& request);

}  // namespace sondaline
