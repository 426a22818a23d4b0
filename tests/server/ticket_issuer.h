#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/encoding.h"
#include "crypto/identity.h"
#include "protocol/command.h"

namespace sondaline::test {

// Issues sign-in tickets the way the outside sign-in service does, with a key pair of
// its own; the server learns the public half through the "ticket_key" setting.
class TicketIssuer {
 public:
  [[nodiscard]] std::string publicKeyText() const { return base64Encode(issuer_.publicKey); }

  // "base64url(payload).base64url(signature)" without padding.
  [[nodiscard]] std::string sign(std::string_view payload) const {
    const std::optional<Bytes> signature = signDetached(asBytes(payload), issuer_.secretKey);
    EXPECT_TRUE(signature.has_value());
    return urlSafe(base64Encode(asBytes(payload))) + "." +
           urlSafe(base64Encode(signature.value_or(Bytes{})));
  }

  // A ticket issued a minute ago; `name` travels escaped as in any command text.
  [[nodiscard]] std::string ticket(std::string_view steamid, std::string_view name) const {
    Command payload("ticket");
    payload.set("steamid", steamid);
    payload.set("name", name);
    payload.setInt("iat", unixTimeSeconds() - 60);
    return sign(payload.toText());
  }

 private:
  static std::string urlSafe(std::string text) {
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
  }

  Identity issuer_ = Identity::generate();
};

}  // namespace sondaline::test
