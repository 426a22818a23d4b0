/*
 * Implements HarnessClient over one TestPeer of a ServerHarness. connect runs the handshake, then
 * rewires the peer's connection so commands land in notifications_ and unreliable packets in
 * voice_. The destructor points commands back at the peer's own list. Every sending call pumps the
 * harness once. The reading calls pump again and remove the first matching queued command, leaving
 * the rest queued in order.
 */
#include "tests/server/harness_client.h"

#include "base/text.h"

namespace sondaline::test {

HarnessClient::HarnessClient(ServerHarness& harness, TestPeer& peer)
    : harness_(harness), peer_(peer) {}

HarnessClient::~HarnessClient() {
  // A peer that never got a connection has no callbacks pointing at this object.
  if (!peer_.connection) return;
  // The new callback captures the peer, not this, because the connection outlives the
  // HarnessClient. Clearing the packet callback stops writes into the destroyed voice_.
  TestPeer* peer = &peer_;
  peer_.connection->setOnCommand(
      [peer](const Command& command) { peer->commands.push_back(command); });
  peer_.connection->setOnPacket(nullptr);
}

ConnectResult HarnessClient::connect() {
  ConnectResult result;
  clid_ = harness_.connect(peer_);
  if (clid_ == 0) {
    // The reject code and text come from the last handshake reply. A silent drop leaves the inbox
    // empty and is reported as "no answer".
    const std::optional<HandshakeRejection> rejection =
        peer_.handshakeInbox.empty() ? std::nullopt : parseReject(peer_.handshakeInbox.back());
    if (rejection) {
      result.rejectCode = rejection->code;
      result.reason = rejection->text;
    } else {
      result.reason = "no answer";
    }
    return result;
  }
  // "connected" and anything after it go to this client's queue from now on.
  for (const Command& command : peer_.commands) notifications_.push_back(command);
  peer_.commands.clear();
  (void)takeFirst([](const Command& command) { return command.name() == "connected"; });
  peer_.connection->setOnCommand(
      [this](const Command& command) { notifications_.push_back(command); });
  peer_.connection->setOnPacket([this](PacketType type, std::span<const uint8_t> payload) {
    voice_.push_back({type, Bytes(payload.begin(), payload.end())});
  });
  result.ok = true;
  return result;
}

bool HarnessClient::isConnected() const {
  // Checks both sides: the local connection is open, and the server still has a client with this
  // clid that is not leaving and is bound to this peer's endpoint.
  if (!peer_.connection || peer_.connection->isClosed() || clid_ == 0) return false;
  const auto lock = harness_.server->lockForTest();
  const Client* client = harness_.server->clients().findClient(clid_);
  return client != nullptr && !client->leaving && client->endpoint == peer_.endpoint;
}

std::string HarnessClient::uid() const {
  return identityFingerprint(peer_.identity.publicKey);
}

void HarnessClient::send(const Command& command) {
  if (!peer_.connection) return;
  peer_.connection->sendCommand(command, 0);
  // One pump delivers the command and brings the server's replies back into notifications_ before
  // send returns.
  harness_.pump();
}

std::optional<Command> HarnessClient::request(Command request) {
  // Codes run rc1, rc2, ... per client, so each error reply can be matched to exactly one request.
  const std::string code = formatText("rc%llu", static_cast<unsigned long long>(nextReturnCode_++));
  request.set("return_code", code);
  send(request);
  // Only an error echoing this code matches; any other commands the request caused stay queued.
  return takeFirst([&](const Command& command) {
    return command.name() == "error" && command.getString("return_code") == code;
  });
}

std::optional<Command> HarnessClient::signIn(const Command& clientInit) {
  send(clientInit);
  // Whichever of welcome or error comes first is taken, so a refused sign-in returns the error
  // rather than nullopt.
  return takeFirst([](const Command& command) {
    return command.name() == "welcome" || command.name() == "error";
  });
}

std::optional<Command> HarnessClient::waitFor(std::string_view name) {
  harness_.pump();
  return takeFirst([name](const Command& command) { return command.name() == name; });
}

void HarnessClient::sendVoice(PacketType type, std::span<const uint8_t> payload) {
  if (!peer_.connection) return;
  peer_.connection->sendUnreliable(type, payload);
  harness_.pump();
}

bool HarnessClient::pumpUntil(const std::function<bool()>& done, int64_t /*timeoutMs*/) {
  harness_.pump();
  return done();
}

void HarnessClient::disconnect(std::string_view message) {
  Command bye("disconnect");
  bye.set("msg", message);
  send(bye);
}

std::optional<Command> HarnessClient::takeFirst(
    const std::function<bool(const Command&)>& matches) {
  // Pumps so anything in flight is queued, then searches oldest first. Only the first match is
  // removed; nullopt means none is queued.
  harness_.pump();
  for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
    if (matches(*it)) {
      // The command is moved out before erase invalidates the iterator.
      Command found = std::move(*it);
      notifications_.erase(it);
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace sondaline::test
