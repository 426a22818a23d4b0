/*
 * Runs the server side of the handshake. handleHandshake opens a plaintext handshake packet and
 * passes a Hello to handleHello, which answers with a signed challenge carrying a cookie. It
 * passes an Auth to handleAuth, which checks the cookie against the current and previous
 * key-exchange pairs, then the proof of work, the identity signature, the bans and the user limit.
 * admitClient then builds a Client with its Connection and registers it under its clid and
 * endpoint. The cookie is a MAC over the address, both nonces and a pair's public key, so nothing
 * is stored per peer between Hello and Auth.
 */
#include <algorithm>
#include <vector>

#include "base/text.h"
#include "crypto/mac.h"
#include "crypto/proof_of_work.h"
#include "crypto/random.h"
#include "protocol/handshake_message.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {

// These checks fail the build if a crypto size and the matching handshake field size ever differ,
// since the handshake messages carry these crypto values as they are.
static_assert(kMacSize == kHandshakeCookieSize);
static_assert(kKeyExchangeKeySize == kHandshakeKeySize);
static_assert(kSignPublicKeySize == kHandshakeKeySize);
static_assert(kSignatureSize == kHandshakeSignatureSize);

namespace {

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

void Server::handleHandshake(const Endpoint& from, std::span<const uint8_t> datagram) {
  // Only the plaintext form is a handshake; an encrypted packet cannot open without
  // keys anyway, this just says so.
  const std::optional<Bytes> payload = openHandshakePacket(kClientDirection, datagram);
  // An empty payload is dropped here because its first byte selects the message type.
  if (!payload || payload->empty()) return;
  if ((*payload)[0] == kHandshakeHello) {
    handleHello(from, *payload);
  } else if ((*payload)[0] == kHandshakeAuth) {
    handleAuth(from, *payload);
  }
}

void Server::handleHello(const Endpoint& from, std::span<const uint8_t> message) {
  const std::optional<HandshakeHello> hello = parseHello(message);
  if (!hello) return;
  // A version mismatch is the only Hello answered with a reject; a Hello that does not parse gets
  // no reply.
  if (hello->version != kProtocolVersion) {
    sendHandshakeReject(from, ErrorProtocolVersion,
                        formatText("this server speaks protocol version %u", kProtocolVersion));
    return;
  }
  HandshakeChallenge challenge;
  challenge.clientNonce = hello->clientNonce;
  challenge.serverNonce = randomBytes(kHandshakeNonceSize);
  // The cookie is bound to kxCurrent_. If a rotation comes before the Auth, that pair becomes
  // kxPrevious_ and is still tried.
  challenge.cookie =
      handshakeCookie(from.addressText(), challenge.clientNonce, challenge.serverNonce, kxCurrent_);
  challenge.difficulty = kProofOfWorkBits;
  challenge.serverKeyExchange = kxCurrent_.publicKey;
  challenge.serverIdentity = identityKeys_.publicKey;
  // The signature covers both nonces and the key-exchange key, binding the offered key to
  // identityKeys_.
  const std::optional<Bytes> signature = signDetached(
      serverSignedPart(challenge.clientNonce, challenge.serverNonce, challenge.serverKeyExchange),
      identityKeys_.secretKey);
  // If signing fails, the Hello gets no reply at all.
  if (!signature) return;
  challenge.signature = *signature;
  sendHandshakePayload(from, buildChallengePayload(challenge));
}

void Server::handleAuth(const Endpoint& from, std::span<const uint8_t> message) {
  const std::optional<HandshakeAuth> auth = parseAuth(message);
  if (!auth) return;
  // A peer with a Client never reaches here through routeDatagram; a second Client on
  // the same Endpoint would orphan the first.
  if (endpoints_.contains(from)) return;

  const std::string ipText = from.addressText();
  // Cheapest checks first: at most two MACs, then one hash, before any signature work.
  const KeyExchangePair* pair = nullptr;
  // The current pair is tried first. A cookie issued before the last rotation matches kxPrevious_,
  // and the pair that matched is then used for the client signature and the session keys.
  for (const KeyExchangePair* candidate : {&kxCurrent_, &kxPrevious_}) {
    // The comparison runs in constant time, so the time taken does not reveal how many cookie
    // bytes match.
    if (constantTimeEqual(handshakeCookie(ipText, auth->clientNonce, auth->serverNonce, *candidate),
                          auth->cookie)) {
      pair = candidate;
      break;
    }
  }
  if (pair == nullptr) return;
  // The proof of work is checked against the cookie with kProofOfWorkBits, the same difficulty the
  // challenge announced.
  if (!proofOfWorkOk(auth->cookie, auth->workNonce, kProofOfWorkBits)) return;

  const Bytes signedPart = clientSignedPart(auth->clientNonce, auth->serverNonce,
                                            auth->clientKeyExchange, pair->publicKey);
  if (!verifyDetached(signedPart, auth->signature, auth->clientIdentity)) {
    sendHandshakeReject(from, ErrorFailed, "identity signature is invalid");
    return;
  }

  const std::string uid = identityFingerprint(auth->clientIdentity);
  const StoreResult<std::optional<std::string>> banReason = findBan(uid, ipText);
  // Unreadable bans must not let a banned peer in.
  if (banReason.failed()) {
    sendHandshakeReject(from, ErrorFailed, "");
    return;
  }
  if (*banReason) {
    sendHandshakeReject(from, ErrorBanned, **banReason);  // empty: the code's own text
    return;
  }
  // Every entry in clients_ counts against max_users, whether it has signed in or not.
  if (static_cast<int64_t>(clients_.size()) >= store_.getInt(settings::kMaxUsers)) {
    sendHandshakeReject(from, ErrorServerFull, "");
    return;
  }
  const std::optional<SessionKeys> keys = serverSessionKeys(*pair, auth->clientKeyExchange);
  // If the session keys cannot be derived, the peer gets no reply.
  if (!keys) return;
  admitClient(from, uid, *keys);
}

void Server::admitClient(const Endpoint& from, const std::string& uid, const SessionKeys& keys) {
  const uint16_t clid = allocateClid();
  // allocateClid returns 0 when no clid is free.
  if (clid == 0) {
    sendHandshakeReject(from, ErrorServerFull, "no free slots");
    return;
  }
  const int64_t now = clock_();
  auto client = std::make_unique<Client>();
  client->clid = clid;
  client->session = nextSession_++;
  client->uid = uid;
  client->endpoint = from;
  // connectedAt takes wall-clock Unix seconds, while lastActivity and handshakeAt use clock_.
  client->connectedAt = unixTimeSeconds();
  client->lastActivity = now;
  client->handshakeAt = now;
  client->connection = std::make_unique<Connection>(sender_, from, true, clock_);
  Connection& connection = *client->connection;
  connection.setKeys(keys);
  connection.setClientId(clid);
  // Small until sign-in: a peer that never signs in cannot make the server hold much.
  connection.setBudget(&transportBudget_);
  connection.setLimits(kBeforeSignInLimits);
  // The Client owns the Connection, so the Client outlives every callback.
  Client* self = client.get();
  connection.setOnCommand(
      [this, self](const Command& request) { dispatchRequest(*self, request); });
  connection.setOnPacket([this, self](PacketType type, std::span<const uint8_t> payload) {
    relayVoice(*self, type, payload);
  });
  // reapClients notices the closed flag and announces the departure.
  connection.setOnClosed([](const std::string&) {});

  // Both maps are filled together. clients_ owns the Client, and endpoints_ makes a later Auth
  // from the same endpoint return early.
  clients_[clid] = std::move(client);
  endpoints_[from] = clid;

  Command connected("connected");
  connected.setUint("clid", clid);
  connected.set("server", store_.getSetting(settings::kName));
  // The value is "1" when the password setting is non-empty, and "0" otherwise.
  connected.set("needs_password", store_.getSetting(settings::kPassword).empty() ? "0" : "1");
  sendTo(*self, connected);
}

StoreResult<std::optional<std::string>> Server::findBan(std::string_view uid,
                                                        std::string_view ipText) {
  // A store failure is passed up as a failure, so handleAuth refuses the peer rather than treating
  // the ban list as empty.
  const StoreResult<std::vector<BanRecord>> bans = store_.listBans();
  if (bans.failed()) return StoreResult<std::optional<std::string>>::failure();
  // The result is the reason of the first ban that applies to the uid or the address at the
  // current Unix time; an empty optional means no ban applies.
  const std::optional<BanRecord> ban = firstApplicableBan(*bans, uid, ipText, unixTimeSeconds());
  if (!ban) return std::optional<std::string>();
  return std::optional<std::string>(ban->reason);
}

Bytes Server::handshakeCookie(std::string_view ipText, std::span<const uint8_t> clientNonce,
                              std::span<const uint8_t> serverNonce,
                              const KeyExchangePair& pair) const {
  // The message is the address text, the client nonce, the server nonce and the pair's public key,
  // in that order. A different address or pair gives a different MAC.
  Bytes message(ipText.begin(), ipText.end());
  append(message, clientNonce);
  append(message, serverNonce);
  append(message, pair.publicKey);
  return computeMac(cookieSecret_, message);
}

void Server::sendHandshakeReject(const Endpoint& to, int32_t code, std::string_view text) {
  sendHandshakePayload(
      to, buildRejectPayload(static_cast<uint32_t>(code), text.empty() ? errorText(code) : text));
}

void Server::sendHandshakePayload(const Endpoint& to, std::span<const uint8_t> payload) {
  const Bytes datagram = sealHandshakePacket(kServerDirection, payload);
  // An empty sealed datagram means sealing failed, and nothing is sent.
  if (datagram.empty()) return;
  (void)sender_.sendTo(to, datagram);
}

void Server::rotateKeyExchange(int64_t now) {
  // Rotates at most once per kKeyRotationMs. For example, after a rotation at 0 ms the next comes
  // at kKeyRotationMs or later.
  if (now - lastKeyRotation_ < kKeyRotationMs) return;
  // The current pair becomes the previous one and the older previous pair is dropped, so a cookie
  // outlives at most one rotation.
  kxPrevious_ = std::move(kxCurrent_);
  kxCurrent_ = makeKeyExchangePair();
  lastKeyRotation_ = now;
}

}  // namespace sondaline
