/*
 * Turns handshake datagrams into Admissions, using state shared by all peers. prepareKeys must run
 * first to load the identity and to draw the cookie secret and the key-exchange pair. receive then
 * passes a Hello to handleHello, which replies with a signed challenge. It passes an Auth to
 * handleAuth, which checks the cookie, the proof of work, replay, the signing-in pool, the
 * signature, the bans and the user limit before deriving the session keys. rotateKeyExchange
 * replaces the pair and rotates the admitted-cookie record at the same step.
 */
#include "server/handshake_gate.h"

#include "server/signing_in.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "crypto/mac.h"
#include "crypto/proof_of_work.h"
#include "crypto/random.h"
#include "protocol/handshake_message.h"
#include "server/ban_check.h"
#include "server/client_table.h"
#include "server/error_code.h"
#include "server/server_identity.h"
#include "storage/store.h"

namespace sondaline {

static_assert(kMacSize == kHandshakeCookieSize);
static_assert(kKeyExchangeKeySize == kHandshakeKeySize);
static_assert(kSignPublicKeySize == kHandshakeKeySize);
static_assert(kSignatureSize == kHandshakeSignatureSize);

namespace {

void append(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

HandshakeGate::HandshakeGate(Store& store, const ClientTable& clients, DatagramSender& sender,
                             Clock wall)
    : store_(store), clients_(clients), sender_(sender), wall_(std::move(wall)) {}

// On a refused identity this returns before any member is assigned, so a failed call changes
// nothing.
bool HandshakeGate::prepareKeys(int64_t now, std::string& failure) {
  std::optional<Identity> loaded = loadServerIdentity(store_, failure);
  if (!loaded) {
    Log::writef(LogLevel::Error, "server", "%s", failure.c_str());
    return false;
  }
  identity_ = std::move(*loaded);
  // A fresh secret is drawn on each call, so cookies issued under an earlier secret never verify.
  cookieSecret_ = randomBytes(32);
  kxCurrent_ = makeKeyExchangePair();
  // The previous pair starts equal to the current one, so the two-pair loop in handleAuth always
  // holds a valid pair.
  kxPrevious_ = kxCurrent_;
  lastKeyRotation_ = now;
  return true;
}

std::optional<Admission> HandshakeGate::receive(const Endpoint& from,
                                                std::span<const uint8_t> datagram) {
  // Only the plaintext form is a handshake; an encrypted packet cannot open without
  // keys anyway, this just says so.
  const std::optional<Bytes> payload = openHandshakePacket(kClientDirection, datagram);
  if (!payload || payload->empty()) return std::nullopt;
  if ((*payload)[0] == kHandshakeHello) {
    handleHello(from, *payload);
  } else if ((*payload)[0] == kHandshakeAuth) {
    // Only an Auth can yield an Admission; the answer to a Hello is sent directly.
    return handleAuth(from, *payload);
  }
  return std::nullopt;
}

void HandshakeGate::handleHello(const Endpoint& from, std::span<const uint8_t> message) {
  const std::optional<HandshakeHello> hello = parseHello(message);
  if (!hello) return;
  // A version mismatch is the only Hello answered with a reject; a Hello that does not parse gets
  // no reply.
  if (hello->version != kProtocolVersion) {
    sendReject(from, ErrorProtocolVersion,
               formatText("this server speaks protocol version %u", kProtocolVersion));
    return;
  }
  HandshakeChallenge challenge;
  challenge.clientNonce = hello->clientNonce;
  challenge.serverNonce = randomBytes(kHandshakeNonceSize);
  // The cookie is bound to kxCurrent_, and a rotation before the Auth leaves that pair as
  // kxPrevious_.
  challenge.cookie =
      cookie(from.addressText(), challenge.clientNonce, challenge.serverNonce, kxCurrent_);
  challenge.difficulty = kProofOfWorkBits;
  challenge.serverKeyExchange = kxCurrent_.publicKey;
  challenge.serverIdentity = identity_.publicKey;
  const std::optional<Bytes> signature = signDetached(
      serverSignedPart(challenge.clientNonce, challenge.serverNonce, challenge.serverKeyExchange),
      identity_.secretKey);
  if (!signature) return;
  challenge.signature = *signature;
  sendPayload(from, buildChallengePayload(challenge));
}

std::optional<Admission> HandshakeGate::handleAuth(const Endpoint& from,
                                                   std::span<const uint8_t> message) {
  const std::optional<HandshakeAuth> auth = parseAuth(message);
  if (!auth) return std::nullopt;
  // A peer with a Client never reaches here through the server's routing; a second
  // Client on the same Endpoint would orphan the first.
  if (clients_.endpoints().contains(from)) return std::nullopt;

  const std::string ipText = from.addressText();
  // Cheapest checks first: at most two MACs, then one hash, before any signature work.
  const KeyExchangePair* pair = nullptr;
  // The current pair is tried first. The pair that matched is then used for the client signature
  // and the session keys.
  for (const KeyExchangePair* candidate : {&kxCurrent_, &kxPrevious_}) {
    if (constantTimeEqual(cookie(ipText, auth->clientNonce, auth->serverNonce, *candidate),
                          auth->cookie)) {
      pair = candidate;
      break;
    }
  }
  if (pair == nullptr) return std::nullopt;
  // The proof of work is checked against the cookie with kProofOfWorkBits, the same difficulty the
  // challenge announced.
  if (!proofOfWorkOk(auth->cookie, auth->workNonce, kProofOfWorkBits)) return std::nullopt;
  // A replay, also from another port of the address, makes nothing new.
  if (admitted_.seen(auth->cookie)) return std::nullopt;
  // This is refused before the signature check, so a full signing-in pool costs no verification
  // work.
  if (signingInPoolFull(clients_, from)) {
    sendReject(from, ErrorServerFull, kSigningInFullText);
    return std::nullopt;
  }

  const Bytes signedPart = clientSignedPart(auth->clientNonce, auth->serverNonce,
                                            auth->clientKeyExchange, pair->publicKey);
  if (!verifyDetached(signedPart, auth->signature, auth->clientIdentity)) {
    sendReject(from, ErrorFailed, "identity signature is invalid");
    return std::nullopt;
  }

  const std::string uid = identityFingerprint(auth->clientIdentity);
  // Ban ends are compared with wall_(), in Unix seconds. A store failure comes back as failed().
  const StoreResult<std::optional<std::string>> banReason = findBan(store_, uid, ipText, wall_());
  // Unreadable bans must not let a banned peer in.
  if (banReason.failed()) {
    sendReject(from, ErrorFailed, "");
    return std::nullopt;
  }
  if (*banReason) {
    sendReject(from, ErrorBanned, **banReason);  // empty: the code's own text
    return std::nullopt;
  }
  // Only signed-in clients hold places; sign-in checks again.
  if (static_cast<int64_t>(signedInCount(clients_)) >= store_.getInt(settings::kMaxUsers)) {
    sendReject(from, ErrorServerFull, "");
    return std::nullopt;
  }
  const std::optional<SessionKeys> keys = serverSessionKeys(*pair, auth->clientKeyExchange);
  // If the session keys cannot be derived, the peer gets no reply.
  if (!keys) return std::nullopt;
  // admit is the last step and runs only after every other check has passed. A false result is
  // answered as a full signing-in pool.
  if (!admitted_.admit(auth->cookie)) {
    sendReject(from, ErrorServerFull, kSigningInFullText);
    return std::nullopt;
  }
  return Admission{uid, *keys};
}

Bytes HandshakeGate::cookie(std::string_view ipText, std::span<const uint8_t> clientNonce,
                            std::span<const uint8_t> serverNonce,
                            const KeyExchangePair& pair) const {
  // The message is the address text, the client nonce, the server nonce and the pair's public key,
  // in that order.
  Bytes message(ipText.begin(), ipText.end());
  append(message, clientNonce);
  append(message, serverNonce);
  append(message, pair.publicKey);
  return computeMac(cookieSecret_, message);
}

void HandshakeGate::sendReject(const Endpoint& to, int32_t code, std::string_view text) {
  sendPayload(
      to, buildRejectPayload(static_cast<uint32_t>(code), text.empty() ? errorText(code) : text));
}

void HandshakeGate::sendPayload(const Endpoint& to, std::span<const uint8_t> payload) {
  const Bytes datagram = sealHandshakePacket(kServerDirection, payload);
  // An empty sealed datagram means sealing failed, and nothing is sent.
  if (datagram.empty()) return;
  (void)sender_.sendTo(to, datagram);
}

void HandshakeGate::rotateKeyExchange(int64_t now) {
  if (now - lastKeyRotation_ < kKeyRotationMs) return;
  // The current pair becomes the previous one and the older previous pair is dropped, so a cookie
  // outlives at most one rotation.
  kxPrevious_ = std::move(kxCurrent_);
  kxCurrent_ = makeKeyExchangePair();
  lastKeyRotation_ = now;
  // admitted_ rotates only together with the key-exchange pairs, at the same step.
  admitted_.rotate();
}

}  // namespace sondaline
