/*
 * Drives the client side of the protocol on the caller's thread. connect resets the state, builds
 * a sealed Hello with a fresh nonce, then resends Hello or Auth and polls until
 * handleHandshakePayload and the command callback move the stage to Connected or Failed, or the
 * deadline passes. poll reads datagrams from the server and routes handshake packets to the
 * handshake handler and the rest to the Connection, whose callbacks fill two bounded queues, one
 * of commands and one of voice packets. request, signIn and waitFor pump until takeFirst finds a
 * matching queued command and removes it.
 */
#include "client/chat_client.h"

#include <array>

#include "base/clock.h"
#include "base/text.h"
#include "client/handshake.h"
#include "crypto/key_exchange.h"
#include "crypto/random.h"

namespace sondaline {
namespace {

// When a queue is full, its oldest entry is dropped before the new one is appended.
constexpr size_t kMaxQueuedCommands = 10000;
constexpr size_t kMaxQueuedVoice = 1000;
// A server that asks for more work than this is refused rather than obeyed for minutes.
constexpr int kMaxAcceptedDifficulty = 24;
// Caps the reads per poll so a steady stream of datagrams cannot keep one poll from returning.
constexpr int kMaxDatagramsPerPoll = 512;

}  // namespace

ChatClient::ChatClient(std::optional<Identity> identity)
    : identity_(identity ? std::move(*identity) : Identity::generate()) {}

ChatClient::~ChatClient() {
  // The Connection refers to the socket; drop it first.
  connection_.reset();
  socket_.close();
}

bool ChatClient::open(std::string_view bindAddress, uint16_t port) {
  return socket_.open(bindAddress, port);
}

std::string ChatClient::uid() const {
  return identityFingerprint(identity_.publicKey);
}

bool ChatClient::isConnected() const {
  // A Connection that closed after the handshake makes this false even though the stage stays
  // Connected.
  return stage_ == Stage::Connected && connection_ && !connection_->isClosed();
}

std::string ChatClient::closeReason() const {
  return connection_ && connection_->isClosed() ? connection_->closeReason() : std::string();
}

ConnectResult ChatClient::connect(const Endpoint& server, int64_t timeoutMs,
                                  std::optional<Bytes> expectedServerKey, uint32_t protocolVersion,
                                  int64_t retryMs) {
  if (!socket_.isOpen()) return {false, -1, "socket is not open"};
  server_ = server;
  expectedServerKey_ = std::move(expectedServerKey);
  // Drops any earlier Connection and its identifiers so a repeated connect starts clean.
  connection_.reset();
  connected_ = Command();
  clid_ = 0;
  failure_ = {};
  // A new nonce per attempt makes challenges that answer an earlier attempt fail the nonce check
  // and be ignored.
  clientNonce_ = randomBytes(kHandshakeNonceSize);
  helloDatagram_ = sealHandshakePayload(buildHelloPayload(protocolVersion, clientNonce_));
  authDatagram_.clear();
  stage_ = Stage::AwaitChallenge;

  const int64_t deadline = monotonicMillis() + timeoutMs;
  // Zero makes the first pass send at once; with retryMs 500 and a 5000 ms timeout, the message
  // goes out up to 10 times.
  int64_t nextSend = 0;
  while (stage_ == Stage::AwaitChallenge || stage_ == Stage::AwaitConnected) {
    const int64_t now = monotonicMillis();
    if (now >= deadline) {
      stage_ = Stage::Failed;
      return {false, -1, "no answer from the server"};
    }
    if (now >= nextSend) {
      // Resend whichever message is still unanswered.
      const Bytes& datagram = stage_ == Stage::AwaitChallenge ? helloDatagram_ : authDatagram_;
      (void)socket_.sendTo(server_, datagram);
      nextSend = now + retryMs;
    }
    // The 10 ms wait bounds each pass so resends and the deadline are checked often.
    poll(10);
  }
  if (stage_ == Stage::Failed) return failure_;
  return {true, -1, ""};
}

void ChatClient::fail(int64_t code, std::string reason) {
  stage_ = Stage::Failed;
  failure_ = {false, code, std::move(reason)};
}

void ChatClient::poll(int waitMs) {
  if (!socket_.isOpen()) return;
  (void)socket_.waitReadable(waitMs);
  receiveAll();
  // Runs the Connection's service step on every poll, even when nothing arrived.
  if (connection_) connection_->service();
}

void ChatClient::receiveAll() {
  std::array<uint8_t, kMaxDatagramSize> buffer;
  for (int i = 0; i < kMaxDatagramsPerPoll; ++i) {
    Endpoint from;
    const int length = socket_.receive(buffer.data(), buffer.size(), from);
    if (length <= 0) break;
    // Only the server may talk to us.
    if (!(from == server_)) continue;
    handleDatagram(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length)));
  }
}

void ChatClient::handleDatagram(std::span<const uint8_t> datagram) {
  const std::optional<PacketHeader> header = peekHeader(datagram);
  if (!header) return;
  // A handshake packet that does not open is dropped without a trace.
  if (header->type == PacketType::Handshake) {
    if (const std::optional<Bytes> payload = openHandshakePacket(datagram)) {
      handleHandshakePayload(*payload);
    }
    return;
  }
  // Before a challenge is accepted there is no Connection, so other packets are dropped.
  if (connection_) connection_->receive(datagram);
}

void ChatClient::handleHandshakePayload(std::span<const uint8_t> payload) {
  // A rejection is honoured in both waiting stages, so one that answers Auth also ends connect
  // with its code.
  if (stage_ != Stage::AwaitChallenge && stage_ != Stage::AwaitConnected) return;
  if (const std::optional<HandshakeRejection> rejection = parseReject(payload)) {
    fail(rejection->code, rejection->text);
    return;
  }
  if (stage_ != Stage::AwaitChallenge) return;  // a late duplicate challenge
  const std::optional<HandshakeChallenge> challenge = parseChallenge(payload);
  // A mismatched or unsigned challenge is ignored rather than failing, so a valid one can still
  // arrive.
  if (!challenge || challenge->clientNonce != clientNonce_) return;
  if (!challengeSignatureValid(*challenge)) return;
  if (expectedServerKey_ && challenge->serverIdentity != *expectedServerKey_) {
    fail(-1, "the server's identity key is not the expected one");
    return;
  }
  if (challenge->difficulty > kMaxAcceptedDifficulty) {
    fail(-1, "the server asks for too much proof of work");
    return;
  }
  const KeyExchangePair keyExchange = makeKeyExchangePair();
  const std::optional<SessionKeys> keys =
      clientSessionKeys(keyExchange, challenge->serverKeyExchange);
  if (!keys) {
    fail(-1, "the server's key-exchange key is unusable");
    return;
  }
  // Runs on the calling thread and takes about 2^difficulty tries on average; at the cap of 24
  // that is about 16.7 million.
  const uint64_t work = solveProofOfWork(challenge->cookie, challenge->difficulty);
  // Kept so the connect loop can resend Auth until "connected" arrives.
  authDatagram_ = sealHandshakePayload(buildAuthPayload(*challenge, work, keyExchange, identity_));
  serverIdentityKey_ = challenge->serverIdentity;

  // Created before "connected" arrives, because that command comes through this Connection and its
  // keys.
  connection_ = std::make_unique<Connection>(socket_, server_, false);
  connection_->setKeys(*keys);
  connection_->setOnCommand([this](const Command& command) {
    // Only the first "connected" while waiting is consumed; every other command, a later
    // "connected" included, is queued.
    if (stage_ == Stage::AwaitConnected && command.name() == "connected") {
      connected_ = command;
      clid_ = static_cast<uint16_t>(command.getUint("clid"));
      connection_->setClientId(clid_);
      stage_ = Stage::Connected;
      return;
    }
    queueCommand(command);
  });
  connection_->setOnPacket([this](PacketType type, std::span<const uint8_t> bytes) {
    if (voice_.size() >= kMaxQueuedVoice) voice_.pop_front();
    voice_.push_back({type, Bytes(bytes.begin(), bytes.end())});
  });
  // Switching the stage first makes the connect loop resend Auth, not Hello, from now on.
  stage_ = Stage::AwaitConnected;
  (void)socket_.sendTo(server_, authDatagram_);
}

void ChatClient::queueCommand(const Command& command) {
  if (notifications_.size() >= kMaxQueuedCommands) notifications_.pop_front();
  notifications_.push_back(command);
}

void ChatClient::send(const Command& command) {
  if (connection_) connection_->sendCommand(command, 0);
}

bool ChatClient::pumpUntil(const std::function<bool()>& done, int64_t timeoutMs) {
  const int64_t deadline = monotonicMillis() + timeoutMs;
  while (!done()) {
    if (monotonicMillis() >= deadline) return false;
    poll(5);
  }
  return true;
}

std::optional<Command> ChatClient::takeFirst(const std::function<bool(const Command&)>& matches,
                                             int64_t timeoutMs) {
  std::optional<Command> found;
  const auto take = [&] {
    for (auto it = notifications_.begin(); it != notifications_.end(); ++it) {
      if (matches(*it)) {
        found = std::move(*it);
        notifications_.erase(it);
        return true;
      }
    }
    return false;
  };
  (void)pumpUntil(take, timeoutMs);
  return found;
}

std::optional<Command> ChatClient::waitFor(std::string_view name, int64_t timeoutMs) {
  return takeFirst([&](const Command& command) { return command.name() == name; }, timeoutMs);
}

std::optional<Command> ChatClient::request(Command request, int64_t timeoutMs) {
  // Codes run rc1, rc2 and so on, unique within this client.
  const std::string code = formatText("rc%llu", static_cast<unsigned long long>(nextReturnCode_++));
  request.set("return_code", code);
  send(request);
  return takeFirst(
      [&](const Command& command) {
        // Only an "error" that echoes this code ends the wait; other commands stay queued for
        // later callers.
        return command.name() == "error" && command.getString("return_code") == code;
      },
      timeoutMs);
}

std::optional<Command> ChatClient::signIn(const Command& clientInit, int64_t timeoutMs) {
  send(clientInit);
  return takeFirst(
      [](const Command& command) {
        // Takes the first "welcome" or any "error", whichever request that error answers.
        return command.name() == "welcome" || command.name() == "error";
      },
      timeoutMs);
}

void ChatClient::sendVoice(PacketType type, std::span<const uint8_t> payload) {
  // Before a challenge is accepted there is no Connection, and the voice packet is dropped.
  if (connection_) connection_->sendUnreliable(type, payload);
}

void ChatClient::disconnect(std::string_view message) {
  // Without a live connection nothing is sent and the call returns at once.
  if (!isConnected()) return;
  Command bye("disconnect");
  bye.set("msg", message);
  send(bye);
  // Give the reliable stream a moment to get it acknowledged.
  (void)pumpUntil([this] { return connection_->inFlightCount(0) == 0; }, 500);
}

}  // namespace sondaline
