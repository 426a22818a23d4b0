#include <algorithm>
#include <vector>

#include "base/text.h"
#include "crypto/mac.h"
#include "crypto/proof_of_work.h"
#include "crypto/random.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// Message kinds, the first payload byte of a handshake packet.
constexpr uint8_t kHello = 0;
constexpr uint8_t kChallenge = 1;
constexpr uint8_t kAuth = 2;
constexpr uint8_t kReject = 4;

constexpr size_t kNonceSize = 16;
constexpr size_t kHelloSize = 21;
constexpr size_t kAuthSize = 209;
constexpr size_t kChallengeSize = 194;
constexpr std::string_view kServerSignLabel = "SONDAL-S2";
constexpr std::string_view kClientSignLabel = "SONDAL-C2";

constexpr size_t kHelloClientNonce = 5;

// Field offsets of HandshakeAuth.
constexpr size_t kAuthClientNonce = 1;
constexpr size_t kAuthServerNonce = 17;
constexpr size_t kAuthCookie = 33;
constexpr size_t kAuthWorkNonce = 65;
constexpr size_t kAuthKeyExchange = 73;
constexpr size_t kAuthIdentity = 105;
constexpr size_t kAuthSignature = 145;

uint32_t readU32(std::span<const uint8_t> bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

uint64_t readU64(std::span<const uint8_t> bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendU32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

void Server::handleHandshake(const Endpoint& from, std::span<const uint8_t> datagram) {
  PacketHeader header;
  Bytes payload;
  if (!openPacket(datagram, 0, kClientDirection, nullptr, header, payload)) return;
  // Only the plaintext form is a handshake; an encrypted packet cannot open without
  // keys anyway, this just says so.
  if (header.type != PacketType::Handshake || (header.flags & FLAG_PLAINTEXT) == 0) return;
  if (payload.empty()) return;
  if (payload[0] == kHello) {
    handleHello(from, payload);
  } else if (payload[0] == kAuth) {
    handleAuth(from, payload);
  }
}

void Server::handleHello(const Endpoint& from, std::span<const uint8_t> message) {
  if (message.size() < kHelloSize) return;
  if (readU32(message, 1) != kProtocolVersion) {
    sendHandshakeReject(from, ErrorProtocolVersion,
                        formatText("this server speaks protocol version %u", kProtocolVersion));
    return;
  }
  const auto clientNonce = message.subspan(kHelloClientNonce, kNonceSize);
  const Bytes serverNonce = randomBytes(kNonceSize);
  const Bytes cookie = handshakeCookie(from.addressText(), clientNonce, serverNonce, kxCurrent_);

  Bytes signedPart(kServerSignLabel.begin(), kServerSignLabel.end());
  append(signedPart, clientNonce);
  append(signedPart, serverNonce);
  append(signedPart, kxCurrent_.publicKey);
  const std::optional<Bytes> signature = signDetached(signedPart, identityKeys_.secretKey);
  if (!signature) return;

  Bytes challenge;
  challenge.reserve(kChallengeSize);
  challenge.push_back(kChallenge);
  append(challenge, clientNonce);
  append(challenge, serverNonce);
  append(challenge, cookie);
  challenge.push_back(static_cast<uint8_t>(kProofOfWorkBits));
  append(challenge, kxCurrent_.publicKey);
  append(challenge, identityKeys_.publicKey);
  append(challenge, *signature);
  sendHandshakePayload(from, challenge);
}

void Server::handleAuth(const Endpoint& from, std::span<const uint8_t> message) {
  if (message.size() < kAuthSize) return;
  // A peer with a Client never reaches here through routeDatagram; a second Client on
  // the same Endpoint would orphan the first.
  if (endpoints_.contains(from)) return;

  const std::string ipText = from.addressText();
  const auto clientNonce = message.subspan(kAuthClientNonce, kNonceSize);
  const auto serverNonce = message.subspan(kAuthServerNonce, kNonceSize);
  const auto cookie = message.subspan(kAuthCookie, kMacSize);
  const uint64_t workNonce = readU64(message, kAuthWorkNonce);
  const auto clientKeyExchange = message.subspan(kAuthKeyExchange, kKeyExchangeKeySize);
  const auto clientIdentity = message.subspan(kAuthIdentity, kSignPublicKeySize);
  const auto clientSignature = message.subspan(kAuthSignature, kSignatureSize);

  // Cheapest checks first: at most two MACs, then one hash, before any signature work.
  const KeyExchangePair* pair = nullptr;
  for (const KeyExchangePair* candidate : {&kxCurrent_, &kxPrevious_}) {
    if (constantTimeEqual(handshakeCookie(ipText, clientNonce, serverNonce, *candidate), cookie)) {
      pair = candidate;
      break;
    }
  }
  if (pair == nullptr) return;
  if (!proofOfWorkOk(cookie, workNonce, kProofOfWorkBits)) return;

  Bytes signedPart(kClientSignLabel.begin(), kClientSignLabel.end());
  append(signedPart, clientNonce);
  append(signedPart, serverNonce);
  append(signedPart, clientKeyExchange);
  append(signedPart, pair->publicKey);
  if (!verifyDetached(signedPart, clientSignature, clientIdentity)) {
    sendHandshakeReject(from, ErrorFailed, "identity signature is invalid");
    return;
  }

  const std::string uid = identityFingerprint(clientIdentity);
  if (const std::optional<std::string> banReason = findBan(uid, ipText)) {
    sendHandshakeReject(from, ErrorBanned,
                        banReason->empty() ? "you are banned from this server" : *banReason);
    return;
  }
  if (!(static_cast<int64_t>(clients_.size()) < store_.getInt("max_users", 32))) {
    sendHandshakeReject(from, ErrorServerFull, "the server is full");
    return;
  }
  const std::optional<SessionKeys> keys = serverSessionKeys(*pair, clientKeyExchange);
  if (!keys) return;
  admitClient(from, uid, *keys);
}

void Server::admitClient(const Endpoint& from, const std::string& uid, const SessionKeys& keys) {
  const uint16_t clid = allocateClid();
  if (clid == 0) {
    sendHandshakeReject(from, ErrorServerFull, "no free slots");
    return;
  }
  const int64_t now = clock_();
  auto client = std::make_unique<Client>();
  client->clid = clid;
  client->uid = uid;
  client->endpoint = from;
  client->connectedAt = unixTimeSeconds();
  client->lastActivity = now;
  client->handshakeAt = now;
  client->connection = std::make_unique<Connection>(sender_, from, true, clock_);
  Connection& connection = *client->connection;
  connection.setKeys(keys);
  connection.setClientId(clid);
  // The Client owns the Connection, so the Client outlives every callback.
  Client* self = client.get();
  connection.setOnCommand(
      [this, self](const Command& request) { dispatchRequest(*self, request); });
  connection.setOnPacket([this, self](PacketType type, std::span<const uint8_t> payload) {
    relayVoice(*self, type, payload);
  });
  // reapClients notices the closed flag and announces the departure.
  connection.setOnClosed([](const std::string&) {});

  clients_[clid] = std::move(client);
  endpoints_[from] = clid;

  Command connected("connected");
  connected.setUint("clid", clid);
  connected.set("server", store_.getSetting("name", "Sondaline Server"));
  connected.set("needs_password", store_.getSetting("password", "").empty() ? "0" : "1");
  sendTo(*self, connected);
}

std::optional<std::string> Server::findBan(std::string_view uid, std::string_view ipText) {
  const std::optional<BanRecord> ban =
      firstApplicableBan(store_.listBans(), uid, ipText, unixTimeSeconds());
  if (!ban) return std::nullopt;
  return ban->reason;
}

Bytes Server::handshakeCookie(std::string_view ipText, std::span<const uint8_t> clientNonce,
                              std::span<const uint8_t> serverNonce,
                              const KeyExchangePair& pair) const {
  Bytes message(ipText.begin(), ipText.end());
  append(message, clientNonce);
  append(message, serverNonce);
  append(message, pair.publicKey);
  return computeMac(cookieSecret_, message);
}

void Server::sendHandshakeReject(const Endpoint& to, int32_t code, std::string_view text) {
  // Cut an over-long text (a console ban reason can be any length) so the client
  // still learns why it was refused.
  const std::string shown =
      truncateUtf8(text.empty() ? errorText(code) : text, kMaxPacketPayload - 7);
  Bytes reject;
  reject.reserve(7 + shown.size());
  reject.push_back(kReject);
  appendU32(reject, static_cast<uint32_t>(code));
  reject.push_back(static_cast<uint8_t>(shown.size() >> 8));
  reject.push_back(static_cast<uint8_t>(shown.size()));
  append(reject, asBytes(shown));
  sendHandshakePayload(to, reject);
}

void Server::sendHandshakePayload(const Endpoint& to, std::span<const uint8_t> payload) {
  Bytes datagram;
  if (!sealPacket(PacketType::Handshake, FLAG_PLAINTEXT, 0, 0, 0, kServerDirection, nullptr,
                  payload, datagram)) {
    return;
  }
  (void)sender_.sendTo(to, datagram);
}

void Server::rotateKeyExchange(int64_t now) {
  if (now - lastKeyRotation_ < kKeyRotationMs) return;
  kxPrevious_ = std::move(kxCurrent_);
  kxCurrent_ = makeKeyExchangePair();
  lastKeyRotation_ = now;
}

}  // namespace sondaline
