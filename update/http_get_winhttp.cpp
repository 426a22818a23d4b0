/*
 * Fetches a URL with an HTTP or HTTPS GET through WinHTTP and collects the response body into a
 * byte buffer, setting a short reason string on any failure. httpGet first splits and checks the
 * URL, then opens a session, a connection and a request handle in that order, each held by a
 * Handle so all of them close on every return path. It sends the request, accepts only status 200,
 * then reads the body chunk by chunk until the server reports no more data, never letting it grow
 * past maxBodyBytes.
 */
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>

#include "base/wide_text_win32.h"
#include "update/http_get.h"

namespace sondaline {

namespace {

// Capacities of the buffers WinHttpCrackUrl copies into; each buffer has one extra wide character
// for the terminator.
constexpr DWORD kMaxHostLength = 255;
constexpr DWORD kMaxPathLength = 2047;
constexpr DWORD kMaxRedirects = 5;

// Closes a WinHTTP handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

bool setTimeouts(HINTERNET handle, int timeout) {
  return WinHttpSetTimeouts(handle, timeout, timeout, timeout, timeout) != 0;
}

}  // namespace

bool httpGet(const std::string& url, Bytes& body, std::string& error, int64_t timeoutMs,
             size_t maxBodyBytes) {
  body.clear();
  error.clear();
  const std::wstring wideUrl = toWide(url);

  wchar_t host[kMaxHostLength + 1] = {};
  wchar_t path[kMaxPathLength + 1] = {};
  wchar_t extra[kMaxPathLength + 1] = {};
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  // Giving a buffer and its capacity makes WinHttpCrackUrl copy each component out; on return the
  // length fields hold the copied character counts without the terminator.
  parts.dwHostNameLength = kMaxHostLength + 1;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = kMaxPathLength + 1;
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = kMaxPathLength + 1;
  // Rejects an empty URL, an embedded NUL, any scheme other than http or https, an empty host, and
  // a path plus query over kMaxPathLength, e.g. a 2000-character path with a 100-character query
  // (2100 > 2047).
  if (wideUrl.empty() || url.find('\0') != std::string::npos ||
      !WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0 ||
      parts.dwUrlPathLength + parts.dwExtraInfoLength > kMaxPathLength) {
    error = "malformed url";
    return false;
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // Path and extra info are joined back into the object name that WinHttpOpenRequest takes.
  const std::wstring target =
      std::wstring(path, parts.dwUrlPathLength) + std::wstring(extra, parts.dwExtraInfoLength);
  // Clamped to 1 ms through 24 hours so the int cast cannot overflow and no zero or negative value
  // reaches WinHttpSetTimeouts; e.g. 0 becomes 1 and 120000 stays 120000.
  const int timeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, 1, 24 * 3600 * 1000));

  const Handle session(WinHttpOpen(L"Sondaline/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    error = "WinHttpOpen failed";
    return false;
  }
  (void)setTimeouts(session.get(), timeout);
  // nPort comes from WinHttpCrackUrl, which fills in the scheme's default port when the URL gives
  // none.
  const Handle connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection) {
    error = "cannot reach " + url;
    return false;
  }
  const Handle request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) {
    error = "cannot open the request";
    return false;
  }
  // The request handle keeps its own copy of the limits; set them there too.
  (void)setTimeouts(request.get(), timeout);
  DWORD redirects = kMaxRedirects;
  (void)WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                         sizeof redirects);
  // A download that began over HTTPS must not continue in the clear.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  (void)WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    // GetLastError is read straight after the failing call, before anything else can overwrite it.
    error = "request failed (" + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                           WINHTTP_NO_HEADER_INDEX)) {
    // A status that cannot be read is treated as 0, so it falls into the non-200 failure below.
    status = 0;
  }
  // Any other status, including other 2xx codes, is a failure with an empty body.
  if (status != 200) {
    error = "http status " + std::to_string(status);
    return false;
  }

  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
      error = "read failed";
      return false;
    }
    // No more data available means the response is complete and body holds all of it.
    if (available == 0) return true;
    // Checked before growing, so memory never passes the cap.
    if (available > maxBodyBytes - body.size()) {
      error = "response too large";
      return false;
    }
    const size_t before = body.size();
    // The body is grown first so WinHttpReadData writes straight into it, then trimmed to the
    // bytes actually read.
    body.resize(before + available);
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), body.data() + before, available, &got)) {
      body.resize(before);
      error = "read failed";
      return false;
    }
    body.resize(before + got);
    // A read of zero bytes also ends the response.
    if (got == 0) return true;
  }
}

}  // namespace sondaline
