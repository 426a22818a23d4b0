#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "crypto/identity.h"
#include "crypto/key_exchange.h"
#include "protocol/datagram_sender.h"
#include "protocol/endpoint.h"
#include "server/signing_in.h"

namespace sondaline {

class ClientTable;
class Store;

inline constexpr int kProofOfWorkBits = 12;
inline constexpr int64_t kKeyRotationMs = 120000;

// A peer whose HandshakeAuth verified and that passed the bans and the user limit.
struct Admission {
  std::string uid;  // the identity fingerprint
  SessionKeys keys;
};

// The handshake: the server identity, the cookie secret and the key-exchange pairs
// (current and previous). Stateless per peer until a verified HandshakeAuth; it
// answers a Hello with a challenge and a failing Auth with a reject, and hands back
// an Admission for one that passes. Junk gets no reply. Requires the server lock.
class HandshakeGate {
 public:
  using Clock = std::function<int64_t()>;

  // `store` (identity, bans, "max_users"), `clients` (who is connected) and `sender`
  // must outlive the gate. `wall` gives Unix seconds, for ban ends.
  HandshakeGate(Store& store, const ClientTable& clients, DatagramSender& sender, Clock wall);
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  // Loads the identity (loadServerIdentity, server/server_identity.h), draws the cookie
  // secret and the key-exchange pair. False, changing nothing, with `failure` set and
  // a "server" Error log line, when the stored identity is refused.
  [[nodiscard]] bool prepareKeys(int64_t now, std::string& failure);
  // One handshake datagram from `from`. The Admission when it completes a handshake;
  // the caller then makes the client (or rejects it when no clid is free).
  [[nodiscard]] std::optional<Admission> receive(const Endpoint& from,
                                                 std::span<const uint8_t> datagram);
  // An empty text is replaced by errorText(code).
  void sendReject(const Endpoint& to, int32_t code, std::string_view text);
  // Replaces the key-exchange pair once 120 s have passed, keeping the previous one.
  void rotateKeyExchange(int64_t now);

  [[nodiscard]] const Identity& identity() const { return identity_; }

 private:
  void handleHello(const Endpoint& from, std::span<const uint8_t> message);
  [[nodiscard]] std::optional<Admission> handleAuth(const Endpoint& from,
                                                    std::span<const uint8_t> message);
  [[nodiscard]] Bytes cookie(std::string_view ipText, std::span<const uint8_t> clientNonce,
                             std::span<const uint8_t> serverNonce,
                             const KeyExchangePair& pair) const;
  void sendPayload(const Endpoint& to, std::span<const uint8_t> payload);

  Store& store_;
  const ClientTable& clients_;
  DatagramSender& sender_;
  const Clock wall_;
  Identity identity_;
  KeyExchangePair kxCurrent_;
  KeyExchangePair kxPrevious_;
  int64_t lastKeyRotation_ = 0;
  Bytes cookieSecret_;
  AdmittedCookies admitted_;
};

}  // namespace sondaline
