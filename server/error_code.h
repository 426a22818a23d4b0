#pragma once

#include <cstdint>
#include <string_view>

namespace sondaline {

// Codes of the "error" reply and of HandshakeReject.
enum ErrorCode : int32_t {
  ErrorOk = 0,
  ErrorFailed = 1,
  ErrorProtocolVersion = 2,
  ErrorServerFull = 3,
  ErrorWrongPassword = 4,
  ErrorBanned = 5,
  ErrorNotAllowed = 6,
  ErrorNoSuchChannel = 7,
  ErrorNoSuchUser = 8,
  ErrorNameTaken = 9,
  ErrorChannelFull = 10,
  ErrorMalformed = 11,
  ErrorAlreadyThere = 12,
  ErrorSlowDown = 13,
};

// The fixed text of a code; "unknown error" outside 0-13.
[[nodiscard]] std::string_view errorText(int64_t code);

}  // namespace sondaline
