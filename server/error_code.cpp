/*
 * Maps an error code to its fixed reply text. The table is indexed by the code's value, in
 * ErrorCode order.
 */
#include <array>

#include "server/error_code.h"

namespace sondaline {

std::string_view errorText(int64_t code) {
  static constexpr std::array<std::string_view, 14> kTexts = {
      "ok",
      "that did not work",
      "this client speaks a different protocol version",
      "the server is full",
      "wrong password",
      "you are banned from this server",
      "you are not allowed to do that",
      "no such channel",
      "no such user",
      "that name is already taken",
      "that channel is full",
      "the request was malformed",
      "you are already there",
      "slow down",
  };
  // Codes outside the table, whether negative or 14 and up, get one fallback text instead of a
  // read past the array.
  if (code < 0 || code >= static_cast<int64_t>(kTexts.size())) return "unknown error";
  return kTexts[static_cast<size_t>(code)];
}

}  // namespace sondaline
