#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"

namespace sondaline {

// One blocking GET over HTTPS or plain HTTP into memory. Certificates and host names
// are always verified; the CA bundle named by the CURL_CA_BUNDLE environment variable
// is used when set. At most 5 redirects are followed, never from HTTPS down to HTTP.
// timeoutMs bounds each phase (connect, and any stall while waiting for data).
// Returns true with the whole body and an empty error; on false `error` holds one of
// "malformed url", "WinHttpOpen failed", "request failed (<libcurl code>)",
// "http status <code>", "response too large", "read failed", and `body` holds
// whatever had arrived. The body never grows past maxBodyBytes (exactly that many is
// accepted).
[[nodiscard]] bool httpGet(const std::string& url, Bytes& body, std::string& error,
                           int64_t timeoutMs, size_t maxBodyBytes);

}  // namespace sondaline
