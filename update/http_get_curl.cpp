/*
 * Implements httpGet with libcurl's easy interface. The URL is first checked with libcurl's URL
 * parser, then one easy handle is set up with certificate checks, protocol limits and timeouts.
 * onBodyBytes receives each chunk through a Transfer that records why a transfer was cut short.
 * Afterwards the result code, the final status and those Transfer flags decide the one error text.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "update/http_get.h"

namespace sondaline {
namespace {

constexpr size_t kMaxHostLength = 255;
constexpr size_t kMaxPathLength = 2047;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Global init runs once per process even with concurrent callers; its result is cached, so a
// failed init is not retried.
bool curlReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // A part that is missing or cannot be read gives an empty string.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  const CurlText text(raw);
  return text ? std::string(text.get()) : std::string();
}

// Only absolute http and https URLs with a host of at most 255 and a path of at most
// 2,047 characters; libcurl alone would guess a scheme for "host/path".
std::optional<std::string> urlScheme(const std::string& text) {
  // An embedded NUL would cut the text short at c_str(), so such input is refused instead of being
  // parsed truncated.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string scheme = toLowerAscii(urlPart(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  if (host.empty() || host.size() > kMaxHostLength) return std::nullopt;
  const std::string query = urlPart(url.get(), CURLUPART_QUERY);
  // The query and its "?" count toward the path length; "/a" with query "b=1" gives 6.
  const size_t pathLength =
      urlPart(url.get(), CURLUPART_PATH).size() + (query.empty() ? 0 : query.size() + 1);
  if (pathLength > kMaxPathLength) return std::nullopt;
  return scheme;
}

// Reaches onBodyBytes through WRITEDATA; tooLarge and refusedStatus tell httpGet why the callback
// stopped the transfer.
struct Transfer {
  CURL* handle;
  Bytes* body;
  size_t maxBodyBytes;
  bool tooLarge = false;
  long refusedStatus = 0;
};

size_t onBodyBytes(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  // Only a 200 body is wanted; stop reading an error page at once.
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning 0, fewer bytes than were given, makes libcurl abort the transfer with a write error.
  if (status != 200) {
    transfer.refusedStatus = status;
    return 0;
  }
  Bytes& body = *transfer.body;
  // Written as a subtraction so size plus length cannot overflow; body never exceeds the cap, so
  // it cannot wrap. With a cap of 10 and 8 bytes held, a 3-byte chunk is refused and a 2-byte
  // chunk fills it exactly.
  if (length > transfer.maxBodyBytes - body.size()) {
    transfer.tooLarge = true;
    return 0;
  }
  // Grow by hand so the capacity, not just the size, stays within the cap.
  const size_t needed = body.size() + length;
  if (needed > body.capacity()) {
    // Doubling is capped: capacity 600, need 700 and a cap of 1000 reserve 1000, not 1200.
    body.reserve(std::min(transfer.maxBodyBytes, std::max(needed, body.capacity() * 2)));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  body.insert(body.end(), bytes, bytes + length);
  return length;
}

}  // namespace

bool httpGet(const std::string& url, Bytes& body, std::string& error, int64_t timeoutMs,
             size_t maxBodyBytes) {
  body.clear();
  error.clear();
  const std::optional<std::string> scheme = urlScheme(url);
  if (!scheme) {
    error = "malformed url";
    return false;
  }
  if (!curlReady()) {
    error = "WinHttpOpen failed";
    return false;
  }
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    error = "WinHttpOpen failed";
    return false;
  }
  CURL* curl = handle.get();
  // Clamped to between 1 ms and one day before the cast to long.
  const long timeout = static_cast<long>(std::clamp<int64_t>(timeoutMs, 1, 24 * 3600 * 1000));
  Transfer transfer{curl, &body, maxBodyBytes};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Sondaline/1.0");
  // Limits the first request to http and https; the redirect limit is set below.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download that began over HTTPS must not continue in the clear.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle && *bundle) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  }
  // The same limit for every phase: resolving, connecting and the TLS handshake, then
  // any stretch without a byte while sending or receiving.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Low-speed time is in whole seconds, rounded up: 1500 ms gives 2 s, and anything under a second
  // gives 1 s. Under 1 byte per second for that long aborts.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  // A failed query leaves status 0, so it can never pass for 200.
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;

  if (result == CURLE_OK) {
    // CURLE_OK with a status other than 200 means no body bytes reached the callback to refuse
    // them.
    if (status == 200) return true;
    error = "http status " + std::to_string(status);
  } else if (transfer.tooLarge) {
    // tooLarge is tested first, since both callback refusals end with the same curl error.
    error = "response too large";
  } else if (transfer.refusedStatus != 0) {
    error = "http status " + std::to_string(transfer.refusedStatus);
  } else if (status == 200) {
    // The response had arrived; the body did not.
    error = "read failed";
  } else {
    error = "request failed (" + std::to_string(static_cast<int>(result)) + ")";
  }
  return false;
}

}  // namespace sondaline
