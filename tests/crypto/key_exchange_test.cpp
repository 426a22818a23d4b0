/*
 * Tests the session key exchange. Each side makes a 32-byte key pair, and serverSessionKeys or
 * clientSessionKeys turn its own pair plus the peer's public key into a transmit key and a receive
 * key. The two sides' keys must cross, and wrong sizes or the all-zero peer key must give no keys.
 */
#include "crypto/key_exchange.h"

#include <gtest/gtest.h>

namespace sondaline {
namespace {

TEST(KeyExchange, ServerAndClientDeriveCrossedKeys) {
  const KeyExchangePair server = makeKeyExchangePair();
  const KeyExchangePair client = makeKeyExchangePair();
  ASSERT_EQ(server.publicKey.size(), 32u);
  ASSERT_EQ(server.secretKey.size(), 32u);
  // Two fresh pairs must differ.
  EXPECT_NE(server.publicKey, client.publicKey);

  const std::optional<SessionKeys> serverKeys = serverSessionKeys(server, client.publicKey);
  const std::optional<SessionKeys> clientKeys = clientSessionKeys(client, server.publicKey);
  ASSERT_TRUE(serverKeys.has_value());
  ASSERT_TRUE(clientKeys.has_value());
  EXPECT_TRUE(serverKeys->complete());
  // What the server sends with, the client receives with, and the other way round.
  EXPECT_EQ(serverKeys->transmitKey, clientKeys->receiveKey);
  EXPECT_EQ(serverKeys->receiveKey, clientKeys->transmitKey);
  // The two directions use different keys.
  EXPECT_NE(serverKeys->receiveKey, serverKeys->transmitKey);

  // Another client gets other keys from the same server pair.
  const KeyExchangePair other = makeKeyExchangePair();
  const std::optional<SessionKeys> otherKeys = serverSessionKeys(server, other.publicKey);
  ASSERT_TRUE(otherKeys.has_value());
  // The keys depend on the client's public key, not on the server pair alone.
  EXPECT_NE(otherKeys->transmitKey, serverKeys->transmitKey);
}

TEST(KeyExchange, RefusesWrongSizesAndADegeneratePeerKey) {
  const KeyExchangePair server = makeKeyExchangePair();
  const KeyExchangePair client = makeKeyExchangePair();
  // One byte short and one byte over are both refused.
  EXPECT_FALSE(serverSessionKeys(server, Bytes(31, 1)).has_value());
  EXPECT_FALSE(serverSessionKeys(server, Bytes(33, 1)).has_value());
  EXPECT_FALSE(clientSessionKeys(client, Bytes()).has_value());

  KeyExchangePair truncated = server;
  truncated.secretKey.pop_back();
  // A short secret key of one's own is refused as well as a short peer key.
  EXPECT_FALSE(serverSessionKeys(truncated, client.publicKey).has_value());

  // The all-zero point gives an all-zero shared secret that anyone could compute.
  EXPECT_FALSE(serverSessionKeys(server, Bytes(32, 0)).has_value());
  EXPECT_FALSE(clientSessionKeys(client, Bytes(32, 0)).has_value());
}

}  // namespace
}  // namespace sondaline
